/*
 * Drives AXAccess against a fake desktop and checks which platform errors become an absent value
 * and which become a NativeFailure with an exact code and text. Tests on the AXTest fixture script
 * the fake element by element, call the shared access object, then compare the result or the calls
 * and writes the fake recorded. The fixture's latch is the one access consults, so cancelling it
 * in a test affects the next read. The AXAccessConversions tests need no desktop, because they
 * call static functions on values built in place.
 */
#include "accessibility/ax_access.h"

#include <cmath>

#include "ax_test_support.h"

namespace vek::testing {
namespace {

using AXAccessTest = AXTest;

// AXTitle and AXRole get the same error, but only the role read throws, because a node without a
// title is still usable while a failed role read must not pass for an element that has no role.
TEST_F(AXAccessTest, GenericFailureIsAbsentOnlyForOptionalAttributes) {
    AXElement button = add(std::nullopt, {{"AXRole", text("AXButton")}, {"AXTitle", text("Save")}});
    desktop.accessibility.setAttributeError(button, "AXTitle", axerror::kFailure);
    desktop.accessibility.setAttributeError(button, "AXRole", axerror::kFailure);
    EXPECT_EQ(access->attribute(button, "AXTitle"), std::nullopt);
    EXPECT_EQ(failureOf([&] { access->attribute(button, "AXRole"); }),
              NativeFailure("NATIVE_ERROR", "Accessibility read AXRole failed with error -25200", -25200));
    // These three codes mean that there is nothing to read rather than that the read went wrong,
    // so even AXRole comes back absent. Treating them like kFailure would make the failure above
    // appear for ordinary elements.
    for (AXError noValue : {axerror::kNoValue, axerror::kNotImplemented, axerror::kAttributeUnsupported}) {
        desktop.accessibility.setAttributeError(button, "AXRole", noValue);
        EXPECT_EQ(access->attribute(button, "AXRole"), std::nullopt) << noValue;
    }
    // The timeout is looked up on the button itself, so reading through access has to leave it set
    // on each element it talks to.
    EXPECT_EQ(desktop.accessibility.messagingTimeout(button), 2.5f);
}

TEST_F(AXAccessTest, DisabledAPIIsAPermissionFailureEverywhere) {
    AXElement button = add(std::nullopt, {{"AXRole", text("AXButton")}});
    desktop.accessibility.setTrusted(false);
    // Single reads, action lists, writability checks and batch reads must all map the disabled API
    // to one code. AXTitle is in the list on purpose: a plain failure on it would be swallowed as
    // absent, but -25211 must not be.
    for (auto call : std::vector<std::function<void()>>{
             [&] { access->attribute(button, "AXTitle"); }, [&] { access->actions(button); },
             [&] { access->writable(button, "AXValue"); }, [&] { access->metadata(button); }}) {
        NativeFailure failure = failureOf(call);
        EXPECT_EQ(failure.code(), "PERMISSION_DENIED");
        EXPECT_EQ(failure.accessibilityError(), -25211);
    }
}

TEST_F(AXAccessTest, CancelledLatchFailsBeforeThePlatformIsAsked) {
    AXElement button = add(std::nullopt, {{"AXRole", text("AXButton")}});
    latch->cancel();
    // The count is taken after the cancel and compared after the read, so a single platform call
    // made before the latch check would break the equality.
    std::size_t calls = desktop.accessibility.accessibilityCallCount();
    EXPECT_EQ(failureOf([&] { access->attribute(button, "AXRole"); }), NativeFailure::helperCancelled());
    EXPECT_EQ(desktop.accessibility.accessibilityCallCount(), calls);
}

TEST_F(AXAccessTest, ActionsTolerateUnsupportedAndRejectNonStrings) {
    AXElement button = add(std::nullopt, {{"AXRole", text("AXButton")}});
    desktop.accessibility.setActionNames(button, {text("AXPress"), text("AXShowMenu")});
    EXPECT_EQ(access->actions(button), (std::vector<std::string>{"AXPress", "AXShowMenu"}));
    // One entry that is not a string rejects the whole list; the valid AXPress beside it is not
    // returned on its own.
    desktop.accessibility.setActionNames(button, {text("AXPress"), flag(true)});
    EXPECT_EQ(failureOf([&] { access->actions(button); }),
              NativeFailure("NATIVE_ERROR", "Accessibility actions are not strings"));
}

TEST_F(AXAccessTest, PerformAndSetValueRefuseDisabledElements) {
    AXElement button = add(std::nullopt, {{"AXRole", text("AXButton")}, {"AXEnabled", flag(false)}});
    EXPECT_EQ(failureOf([&] { access->perform(button, "AXPress"); }),
              NativeFailure("NATIVE_ERROR", "Accessibility element is disabled"));
    // With AXEnabled gone the element counts as enabled, so only an explicit false refuses the
    // action. The recorded size of 1 below also shows that the refused perform never reached the
    // platform.
    desktop.accessibility.setAttribute(button, "AXEnabled", std::nullopt);
    access->perform(button, "AXPress");
    ASSERT_EQ(desktop.accessibility.performedActions().size(), 1u);
    access->setValue(button, "x");
    EXPECT_EQ(desktop.accessibility.attributeOf(button, "AXValue"), text("x"));
}

TEST_F(AXAccessTest, EnableAXFallsBackAndRetriesAfterQuietRefusals) {
    AXElement application = desktop.accessibility.applicationElement(kPid);
    // An unsupported AXManualAccessibility makes enableAX go on to AXEnhancedUserInterface. The
    // fake records refused writes too, which is why the successful fallback is at index 1 of two.
    desktop.accessibility.setAttributeError(application, "AXManualAccessibility",
                                            axerror::kAttributeUnsupported);
    access->enableAX(application, identity());
    auto writes = desktop.accessibility.accessibilityWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].attribute, "AXEnhancedUserInterface");
    access->enableAX(application, identity());
    EXPECT_EQ(desktop.accessibility.accessibilityWrites().size(), 2u) << "recorded once it succeeded";

    // The pid stays the same and only the start time differs, so a success remembered by pid alone
    // would wrongly skip the new process. The application element is fetched again because it now
    // stands for another process.
    ProcessStartTime next = desktop.processes.reusePid(kPid, "Other", "/usr/bin/other");
    ProcessIdentity reused{kPid, next.seconds, next.microseconds};
    application = desktop.accessibility.applicationElement(kPid);
    // A kFailure ends the call without an exception, without trying the fallback and without
    // recording success. Two calls therefore add one write each, 2 + 1 + 1 = 4, and the last one,
    // at index 3, is AXManualAccessibility again. Trying both attributes each time would give 6.
    desktop.accessibility.setAttributeError(application, "AXManualAccessibility", axerror::kFailure);
    desktop.accessibility.setAttributeError(application, "AXEnhancedUserInterface", axerror::kFailure);
    access->enableAX(application, reused);
    access->enableAX(application, reused);
    EXPECT_EQ(desktop.accessibility.accessibilityWrites().size(), 4u) << "a quiet refusal is tried again";
    EXPECT_EQ(desktop.accessibility.accessibilityWrites()[3].attribute, "AXManualAccessibility");

    // Refusals are quiet only for errors like the ones above; a lost permission still throws,
    // because retrying cannot help until it is granted.
    desktop.accessibility.setTrusted(false);
    EXPECT_EQ(failureOf([&] { access->enableAX(application, reused); }).code(), "PERMISSION_DENIED");
}

TEST_F(AXAccessTest, WindowIDNeedsTheLookupAndANonZeroNumber) {
    AXElement main = window("Untitled", 7);
    AXElement unnumbered = add(std::nullopt, {{"AXRole", text("AXWindow")}});
    EXPECT_EQ(access->windowID(main), 7u);
    EXPECT_EQ(access->windowID(unnumbered), std::nullopt);
    desktop.accessibility.setWindowNumberLookupAvailable(false);
    // A second AXAccess is built after the lookup is switched off. It gets no ID even for the
    // window numbered 7, so callers must cope with an absent ID for a real window.
    AXAccess without(desktop.platform(), 1, latch);
    EXPECT_EQ(without.windowID(main), std::nullopt);
}

TEST_F(AXAccessTest, BatchReadsAndTheirFallback) {
    AXElement field = add(std::nullopt, {{"AXRole", text("AXTextField")}, {"AXHelp", text("h")}});
    auto attributes = access->metadata(field);
    ASSERT_TRUE(attributes);
    // The batch covers a fixed set of 18 attributes, whatever the element defines; this field has
    // only a role and a help text of its own.
    EXPECT_EQ(attributes->size(), 18u);
    // No fallback reader is needed here, since each answer comes from the batch.
    AXNodeObservation observation = access->nodeObservation(attributes, nullptr);
    EXPECT_EQ(observation.role(), "AXTextField");
    EXPECT_EQ(observation.read("AXHelp"), text("h"));
    // AXTitle was requested and has no value, so it is absent. AXWindows is not in the batch at
    // all, and reading it throws, which keeps a caller's mistake from looking like an empty
    // attribute.
    EXPECT_EQ(observation.read("AXTitle"), std::nullopt);
    EXPECT_EQ(failureOf([&] { observation.read("AXWindows"); }),
              NativeFailure("NATIVE_ERROR", "Missing requested observation attribute"));

    // Errors inside a batch are kept per attribute and judged when read: metadata itself succeeds,
    // AXHelp turns into an absent value, and AXChildren throws because losing the children would
    // silently drop a subtree.
    desktop.accessibility.setAttributeError(field, "AXHelp", axerror::kFailure);
    desktop.accessibility.setAttributeError(field, "AXChildren", axerror::kFailure);
    observation = access->nodeObservation(access->metadata(field), nullptr);
    EXPECT_EQ(observation.read("AXHelp"), std::nullopt);
    EXPECT_EQ(
        failureOf([&] { observation.read("AXChildren"); }),
        NativeFailure("NATIVE_ERROR", "Accessibility read AXChildren failed with error -25200", -25200));

    // An element that does not support batch reads yields no metadata instead of a failure, and
    // the observation then asks the reader function for one attribute at a time.
    desktop.accessibility.setBatchError(field, axerror::kAttributeUnsupported);
    EXPECT_EQ(access->metadata(field), std::nullopt);
    observation = access->nodeObservation(
        std::nullopt, [&](std::string_view name) { return access->attribute(field, name); });
    EXPECT_EQ(observation.role(), "AXTextField");
    // A batch that could not be completed is a real failure and must not lead to the slower
    // fallback.
    desktop.accessibility.setBatchError(field, axerror::kCannotComplete);
    EXPECT_EQ(failureOf([&] { access->metadata(field); }).message(),
              "Accessibility read node attributes failed with error -25204");
}

// Within a batch, a null and an error box with kNoValue both stand for an absent attribute, even
// for AXRole, while an ordinary value passes through unchanged.
TEST(AXAccessConversions, BatchValuesAndBoxes) {
    EXPECT_EQ(AXAccess::batchAttribute(AXAttributeValue{AXNull{}}, "AXTitle"), std::nullopt);
    EXPECT_EQ(AXAccess::batchAttribute(AXAttributeValue{std::string("x")}, "AXTitle"),
              AXAttributeValue{std::string("x")});
    EXPECT_EQ(AXAccess::batchAttribute(AXAttributeValue{AXErrorBox{axerror::kNoValue}}, "AXRole"),
              std::nullopt);
}

TEST(AXAccessConversions, ValueTypesAreChecked) {
    using V = AXAccess::Value;
    // An error box carrying 0, the success code, contradicts itself, so it is rejected even for
    // the optional AXTitle.
    EXPECT_THROW(AXAccess::batchAttribute(AXAttributeValue{AXErrorBox{0}}, "AXTitle"), NativeFailure);
    // Numbers lose a needless fraction, so 1.0 gives "1" and 0.5 stays "0.5". True also gives "1",
    // so a checkbox reads the same whether it reports a boolean or a number. A point has no text
    // form and is absent.
    EXPECT_EQ(AXAccess::controlValue(V(AXAttributeValue{1.0})), "1");
    EXPECT_EQ(AXAccess::controlValue(V(AXAttributeValue{0.5})), "0.5");
    EXPECT_EQ(AXAccess::controlValue(V(AXAttributeValue{true})), "1");
    EXPECT_EQ(AXAccess::controlValue(V(AXAttributeValue{AXPoint{}})), std::nullopt);
    EXPECT_EQ(failureOf([] { AXAccess::stringValue(V(AXAttributeValue{true}), "AXTitle"); }).message(),
              "Accessibility AXTitle is not a string");
    EXPECT_EQ(failureOf([] {
                  AXAccess::booleanValue(V(AXAttributeValue{std::string("x")}), "AXEnabled");
              }).message(),
              "Accessibility AXEnabled is not a boolean");
    EXPECT_EQ(failureOf([] {
                  AXAccess::childValues(V(AXAttributeValue{std::string("x")}), "AXChildren");
              }).message(),
              "Accessibility AXChildren is not an array");
    // The container is a proper array here, but its entry is the number 1.0, so the check has to
    // look at each entry and not only at the outer type.
    EXPECT_EQ(failureOf([] {
                  AXAccess::childValues(V(AXAttributeValue{AXAttributeValue::Array{AXAttributeValue{1.0}}}),
                                        "AXChildren");
              }).message(),
              "Accessibility AXChildren is not an element");
    // The messages separate two cases: a string is no accessibility value at all, whereas a point
    // is one of the wrong kind. A negative location such as -1 shares the second message.
    EXPECT_EQ(failureOf([] { AXAccess::textRange(V(AXAttributeValue{std::string("x")})); }).message(),
              "AXSelectedTextRange is not an accessibility value");
    EXPECT_EQ(failureOf([] { AXAccess::textRange(V(AXAttributeValue{AXPoint{}})); }).message(),
              "AXSelectedTextRange is not a valid range");
    EXPECT_EQ(failureOf([] {
                  AXAccess::textRange(V(AXAttributeValue{AXRange{-1, 0}}));
              }).message(),
              "AXSelectedTextRange is not a valid range");
    EXPECT_EQ(AXAccess::bounds(V(AXAttributeValue{AXPoint{1, 2}}), V(AXAttributeValue{AXSize{3, 4}})),
              (WindowBounds{1, 2, 3, 4}));
    // Unlike the conversions above, bounds does not throw on a wrong type or a NaN. It gives no
    // rectangle, so one bad frame does not fail the caller.
    EXPECT_EQ(AXAccess::bounds(V(AXAttributeValue{AXSize{1, 2}}), V(AXAttributeValue{AXSize{3, 4}})),
              std::nullopt);
    EXPECT_EQ(
        AXAccess::bounds(V(AXAttributeValue{AXPoint{1, 2}}), V(AXAttributeValue{AXSize{3, std::nan("")}})),
        std::nullopt);
}

TEST_F(AXAccessTest, WindowBoundsFindWindowsAndTheirSheets) {
    AXElement main = window("Untitled", 7);
    desktop.accessibility.setAttribute(main, "AXPosition", AXAttributeValue{AXPoint{100, 80}});
    desktop.accessibility.setAttribute(main, "AXSize", AXAttributeValue{AXSize{800, 600}});
    // The sheet has its own number, 8, and is not listed in AXWindows. It can be found only by
    // looking among the children of the listed window, while 9 matches neither and is absent.
    AXElement sheet = add(main, {{"AXRole", text("AXSheet")},
                                 {"AXPosition", AXAttributeValue{AXPoint{150, 100}}},
                                 {"AXSize", AXAttributeValue{AXSize{300, 200}}}});
    desktop.accessibility.setWindowNumber(sheet, 8);
    AXElement application = desktop.accessibility.applicationElement(kPid);
    desktop.accessibility.setAttribute(application, "AXWindows",
                                       AXAttributeValue{AXAttributeValue::Array{AXAttributeValue{main}}});
    EXPECT_EQ(access->windowBounds(7, identity()), (WindowBounds{100, 80, 800, 600}));
    EXPECT_EQ(access->windowBounds(8, identity()), (WindowBounds{150, 100, 300, 200}));
    EXPECT_EQ(access->windowBounds(9, identity()), std::nullopt);
}

}  // namespace
}  // namespace vek::testing
