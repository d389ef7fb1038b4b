/*
 * Runs AXAccess::selectText against a fake text field and checks the range that ends up stored in
 * it. The call reads the value, searches it, reads it again before writing the range, and then
 * reads the range back. The tests step into that sequence with a hook that counts attribute reads,
 * so they depend on the number and order of those reads.
 */
#include <gtest/gtest.h>

#include "accessibility/ax_access.h"
#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/cancellation_latch.h"

namespace vek::testing {
namespace {

// A text field whose selection the fake stores as it is written, as a well-behaved control does.
class SelectTextTest : public ::testing::Test {
protected:
    static constexpr std::int32_t kPid = 100;

    void SetUp() override {
        desktop.processes.addProcess(kPid, "Editor", "/usr/bin/editor");
        field =
            desktop.accessibility.addElement(kPid, std::nullopt,
                                             {{"AXRole", AXAttributeValue{std::string("AXTextField")}},
                                              {"AXValue", AXAttributeValue{std::string("x = 1; x = 2")}}});
        desktop.accessibility.setSettable(field, "AXSelectedTextRange", true);
    }

    void select(std::string text, std::optional<std::string> prefix, std::string mode) {
        access.selectText(field, text, prefix, std::nullopt, mode);
    }
    std::optional<AXAttributeValue> selection() {
        return desktop.accessibility.attributeOf(field, "AXSelectedTextRange");
    }

    FakeDesktop desktop;
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    // Must stay below desktop and latch, since members are initialised in declaration order and
    // this one uses both.
    AXAccess access{desktop.platform(), 1.0f, latch};
    AXElement field;
};

TEST_F(SelectTextTest, SetsTheRangeAndReadsItBack) {
    // In "x = 1; x = 2" the prefix "; " singles out the x at offset 7, and the cursor after it is
    // the empty range at 8.
    select("x", "; ", "cursor_after");
    EXPECT_EQ(selection(), (AXAttributeValue{AXRange{8, 0}}));
    select("1", std::nullopt, "text");
    EXPECT_EQ(selection(), (AXAttributeValue{AXRange{4, 1}}));
}

TEST_F(SelectTextTest, RefusesControlsWithoutWritableSelectionBeforeSearching) {
    desktop.accessibility.setSettable(field, "AXSelectedTextRange", false);
    // The text does not occur in the value, so getting UNSUPPORTED and not a failed search shows
    // that writability is checked first.
    EXPECT_EQ(failureOf([&] { select("nowhere", std::nullopt, "text"); }),
              NativeFailure("UNSUPPORTED", "This control does not expose writable text selection"));
    desktop.accessibility.setSettable(field, "AXSelectedTextRange", true);
    // A numeric value cannot be searched as text, so the control is refused although its selection
    // is writable.
    desktop.accessibility.setAttribute(field, "AXValue", AXAttributeValue{0.5});
    EXPECT_EQ(failureOf([&] { select("x", std::nullopt, "text"); }).code(), "UNSUPPORTED");
}

TEST_F(SelectTextTest, AValueThatChangesAroundTheWriteIsReported) {
    int reads = 0;
    // The value changes between the search and the write.
    desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement&) {
        // The first read is the enabled state and the second the value that is searched, so the
        // third is the check before the write. The new value still contains "; x" at the same
        // place, so only comparing the two values reveals the change.
        if (call == "copyAttributeValue" && ++reads == 3) {
            desktop.accessibility.setAttribute(field, "AXValue",
                                               AXAttributeValue{std::string("x = 1; x = 3")});
        }
    });
    EXPECT_EQ(failureOf([&] { select("x", "; ", "text"); }),
              NativeFailure("STALE_SNAPSHOT", "Text changed before selection; read fresh state"));
    // The failure came before the write, so the field still has no selection.
    EXPECT_EQ(selection(), std::nullopt);

    // The control collapses the selection right after the write (reads: enabled, value, value, range).
    reads = 0;
    desktop.accessibility.setAccessibilityHook([&](std::string_view call, const AXElement&) {
        if (call == "copyAttributeValue" && ++reads == 4) {
            desktop.accessibility.setAttribute(field, "AXSelectedTextRange", AXAttributeValue{AXRange{0, 0}});
        }
    });
    EXPECT_EQ(failureOf([&] { select("x", "; ", "text"); }),
              NativeFailure("SELECTION_CHANGED",
                            "The requested selection was not retained; read fresh state before input"));
    // The hook refers to the local counter, so it is removed before that counter goes out of
    // scope.
    desktop.accessibility.setAccessibilityHook(nullptr);
}

TEST_F(SelectTextTest, APlatformRefusalNamesTheOperation) {
    // Makes the write itself fail, so the platform's error number must show up both in the message
    // and as the failure's own code.
    desktop.accessibility.setWriteError(field, axerror::kFailure);
    EXPECT_EQ(
        failureOf([&] { select("1", std::nullopt, "text"); }),
        NativeFailure("NATIVE_ERROR", "Accessibility set text selection failed with error -25200", -25200));
}

}  // namespace
}  // namespace vek::testing
