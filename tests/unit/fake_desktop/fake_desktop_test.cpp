/*
 * Checks that the parts of FakeDesktop (processes, windows, accessibility, pasteboard, capture,
 * launches and events) agree with each other and answer as scripted. Each test builds its own
 * desktop, so nothing carries over, and registers process 7 where windows or elements need an
 * owner. A change made through one part is often checked through another, such as a reused pid
 * that empties the window list. Work that finishes later is driven by explicit steps: captures
 * wait for deliverPendingCaptures, and a launch completes after a set number of lookups.
 */
#include "fake_desktop/fake_desktop.h"

#include <gtest/gtest.h>

#include <thread>

namespace vek::testing {
namespace {

PasteboardBytes bytes(std::string_view text) {
    return PasteboardBytes(text.begin(), text.end());
}

TEST(FakeDesktop, ReusedPidGetsAnotherStartTimeAndTheOldProcessesObjectsVanish) {
    FakeDesktop desktop;
    auto first = desktop.processes.addProcess(7, "app", "/usr/bin/app");
    // The window and the button belong to the first process with pid 7, so both have to go when
    // the pid passes to another process.
    desktop.windowServer.addWindow(FakeWindowServer::window(70, 7, "Main", 0, 0, 100, 100));
    auto button = desktop.accessibility.addElement(7, std::nullopt, {{"AXRole", {std::string("AXButton")}}});
    auto second = desktop.processes.reusePid(7, "other", "/usr/bin/other");

    // The pid is the same for both processes; only the start time tells them apart.
    EXPECT_NE(first, second);
    EXPECT_EQ(desktop.processes.startTime(7), second);
    // An old handle reports an invalid element and does not resolve to anything in the new
    // process.
    EXPECT_EQ(desktop.accessibility.copyAttributeValue(button, "AXRole").error, axerror::kInvalidElement);
    EXPECT_TRUE(desktop.windowServer.windowList()->empty());
    // The new process has a fresh application element.
    EXPECT_EQ(
        desktop.accessibility.copyAttributeValue(desktop.accessibility.applicationElement(7), "AXRole").error,
        axerror::kSuccess);
}

TEST(FakeDesktop, TreeKeepsChildrenAndParentAndAnswersScriptedErrors) {
    FakeDesktop desktop;
    desktop.processes.addProcess(7, "app", "/usr/bin/app");
    auto app = desktop.accessibility.applicationElement(7);
    // Without a parent the element is placed directly under the application, which the AXChildren
    // check below relies on.
    auto window = desktop.accessibility.addElement(7, std::nullopt, {{"AXRole", {std::string("AXWindow")}}});
    auto field = desktop.accessibility.addElement(7, window, {{"AXRole", {std::string("AXTextField")}}});

    auto children = desktop.accessibility.copyAttributeValue(app, "AXChildren");
    ASSERT_TRUE(children.value && children.value->is<AXAttributeValue::Array>());
    EXPECT_EQ(std::get<AXAttributeValue::Array>(children.value->value).at(0), AXAttributeValue{window});
    // The test never sets AXParent; it follows from the parent passed to addElement.
    EXPECT_EQ(*desktop.accessibility.copyAttributeValue(field, "AXParent").value, AXAttributeValue{window});
    // A live element that lacks the attribute gives kNoValue, while a removed one gives
    // kInvalidElement further down.
    EXPECT_EQ(desktop.accessibility.copyAttributeValue(field, "AXTitle").error, axerror::kNoValue);

    desktop.accessibility.setAttributeError(field, "AXTitle", axerror::kFailure);
    std::string_view names[] = {"AXRole", "AXTitle", "AXHelp"};
    // A batch answers each name in the order asked and boxes an error in its place, so one failing
    // attribute does not spoil the rest: here a value, the scripted kFailure, then kNoValue for
    // the unset AXHelp.
    auto batch = desktop.accessibility.copyMultipleAttributeValues(field, names);
    ASSERT_EQ(batch.value->size(), 3u);
    EXPECT_EQ(batch.value->at(0), AXAttributeValue{std::string("AXTextField")});
    EXPECT_EQ(batch.value->at(1), AXAttributeValue{AXErrorBox{axerror::kFailure}});
    EXPECT_EQ(batch.value->at(2), AXAttributeValue{AXErrorBox{axerror::kNoValue}});

    desktop.accessibility.removeElement(field);
    EXPECT_EQ(desktop.accessibility.copyAttributeValue(field, "AXRole").error, axerror::kInvalidElement);
    // Removing the only child leaves the parent with an empty AXChildren array, not without the
    // attribute.
    auto remaining = desktop.accessibility.attributeOf(window, "AXChildren");
    ASSERT_TRUE(remaining && remaining->is<AXAttributeValue::Array>());
    EXPECT_TRUE(std::get<AXAttributeValue::Array>(remaining->value).empty());

    // The window still exists and has a role, so the error comes from the missing trust alone.
    desktop.accessibility.setTrusted(false);
    EXPECT_EQ(desktop.accessibility.copyAttributeValue(window, "AXRole").error, axerror::kAPIDisabled);
}

TEST(FakeDesktop, ElementAtPositionIsTheDeepestFrameHoldingThePoint) {
    FakeDesktop desktop;
    desktop.processes.addProcess(7, "app", "/usr/bin/app");
    auto window = desktop.accessibility.addElement(
        7, std::nullopt, {{"AXPosition", {AXPoint{0, 0}}}, {"AXSize", {AXSize{200, 200}}}});
    auto button = desktop.accessibility.addElement(
        7, window, {{"AXPosition", {AXPoint{10, 10}}}, {"AXSize", {AXSize{50, 20}}}});
    auto app = desktop.accessibility.applicationElement(7);
    // The button covers x 10 to 60 and y 10 to 30. Point (20, 15) lies in both frames and yields
    // the deeper button, (150, 150) lies only in the window, and (500, 500) lies in neither.
    EXPECT_EQ(desktop.accessibility.copyElementAtPosition(app, 20, 15).value, button);
    EXPECT_EQ(desktop.accessibility.copyElementAtPosition(app, 150, 150).value, window);
    EXPECT_EQ(desktop.accessibility.copyElementAtPosition(app, 500, 500).error, axerror::kNoValue);
}

TEST(FakeDesktop, LazyProviderIsAskedWhenAnApplicationReads) {
    struct Provider : PasteboardDataProvider {
        void provideData(PasteboardItemSink& item, const std::string& type) override {
            ++asked;
            // Keeps the sink's answer, so the test can tell that the data was taken and not merely
            // offered.
            accepted = item.setData(type, bytes("pasted"));
        }
        int asked = 0;
        bool accepted = false;
    };
    FakeDesktop desktop;
    auto provider = std::make_shared<Provider>();
    auto item = desktop.pasteboard.makeItem();
    // The text is only promised through the provider, while "owner" below is stored at once; the
    // two kinds can share one item.
    ASSERT_TRUE(item->setDataProvider(provider, {std::string(pasteboardtype::kString)}));
    ASSERT_TRUE(item->setData("owner", bytes("marker")));
    auto cleared = desktop.pasteboard.clearContents();
    std::vector<std::unique_ptr<PasteboardItem>> items;
    items.push_back(std::move(item));
    ASSERT_TRUE(desktop.pasteboard.writeItems(std::move(items)));
    // clearContents returns the count after clearing, and the write adds exactly one to it.
    EXPECT_EQ(desktop.pasteboard.changeCount(), cleared + 1);
    // Publishing must not ask for the data; the first read does.
    EXPECT_EQ(provider->asked, 0);

    EXPECT_EQ(desktop.pasteboard.readAsApplication(pasteboardtype::kString), bytes("pasted"));
    EXPECT_EQ(provider->asked, 1);
    EXPECT_TRUE(provider->accepted);
    EXPECT_EQ(desktop.pasteboard.data(0, "owner"), bytes("marker"));

    // A foreign write replaces the whole contents, so the "owner" data disappears along with the
    // promised text.
    desktop.pasteboard.foreignWrite({{{"text/plain;charset=utf-8", bytes("theirs")}}});
    EXPECT_EQ(desktop.pasteboard.data(0, "owner"), std::nullopt);
    EXPECT_EQ(desktop.pasteboard.readAsApplication(pasteboardtype::kString), bytes("theirs"));
}

TEST(FakeDesktop, DeferredCaptureFinishesOnlyWhenDelivered) {
    FakeDesktop desktop;
    desktop.processes.addProcess(7, "app", "/usr/bin/app");
    desktop.windowServer.addWindow(FakeWindowServer::window(70, 7, "Main", 10, 20, 40, 30));
    FakeCaptureScript script;
    // Deferral holds back the content listing as well as the image, so each needs its own
    // delivery.
    script.deferred = true;
    desktop.screenCapture.setCaptureScript(script);

    std::optional<ShareableContentResult> content;
    desktop.screenCapture.shareableContent(
        [&](ShareableContentResult result) { content = std::move(result); });
    // The optional stays empty until the callback runs, which shows that the request did not
    // answer inline.
    EXPECT_FALSE(content);
    desktop.screenCapture.deliverPendingCaptures();
    ASSERT_TRUE(content && content->windows);
    ASSERT_EQ(content->windows->size(), 1u);

    std::optional<CaptureImageResult> image;
    desktop.screenCapture.captureImage(content->windows->at(0), 40, 30,
                                       [&](CaptureImageResult result) { image = std::move(result); });
    EXPECT_EQ(desktop.screenCapture.pendingCaptures(), 1u);
    desktop.screenCapture.deliverPendingCaptures();
    ASSERT_TRUE(image && image->image);
    // Four bytes for each pixel: 40 * 30 * 4 = 4800.
    EXPECT_EQ(image->image->rgba.size(), 40u * 30u * 4u);
}

TEST(FakeDesktop, LaunchFinishesAfterTheScriptedLookupsOrExits) {
    FakeDesktop desktop;
    desktop.workspace.addBundle("/apps/editor.desktop",
                                BundleDescription{"/usr/bin/editor", "Editor", std::nullopt, "editor"});
    FakeLaunchScript slow;
    // Each runningApplication call uses up one lookup: the first two report an unfinished launch
    // and the third a finished one. An extra lookup in between would shift these expectations.
    slow.lookupsUntilFinished = 2;
    desktop.workspace.setLaunchScript("/apps/editor.desktop", slow);
    auto pid = desktop.workspace.launchApplication("/apps/editor.desktop");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(desktop.workspace.runningApplication(*pid)->finishedLaunching);
    EXPECT_FALSE(desktop.workspace.runningApplication(*pid)->finishedLaunching);
    EXPECT_TRUE(desktop.workspace.runningApplication(*pid)->finishedLaunching);
    EXPECT_EQ(desktop.processes.executablePath(*pid), "/usr/bin/editor");

    FakeLaunchScript exiting;
    exiting.exitsDuringLaunch = true;
    desktop.workspace.setLaunchScript("/apps/editor.desktop", exiting);
    auto exited = desktop.workspace.launchApplication("/apps/editor.desktop");
    // The launch still returns a pid, and the workspace and the process table both have to report
    // the exit.
    EXPECT_TRUE(desktop.workspace.runningApplication(*exited)->terminated);
    EXPECT_TRUE(desktop.processes.isTerminated(*exited));
}

TEST(FakeDesktop, ServesSeveralThreadsAtOnce) {
    FakeDesktop desktop;
    desktop.processes.addProcess(7, "app", "/usr/bin/app");
    auto element = desktop.accessibility.addElement(7, std::nullopt, {{"AXRole", {std::string("AXButton")}}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                desktop.accessibility.copyAttributeValue(element, "AXRole");
                desktop.events.postToProcess(InputEvent{}, 7);
                // Ids are t * 1000 + i with i below 500, so thread 1 uses 1000 to 1499 and no two
                // threads share an id. The final count of 4 * 500 = 2000 would otherwise not be
                // certain.
                desktop.windowServer.addWindow(
                    FakeWindowServer::window(static_cast<std::uint32_t>(t * 1000 + i), 7, "", 0, 0, 1, 1));
                desktop.windowServer.windowList();
            }
        });
    }
    // All threads have to end before the totals are read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(desktop.events.postedEvents().size(), 2000u);
    EXPECT_EQ(desktop.windowServer.windowList()->size(), 2000u);
}

}  // namespace
}  // namespace vek::testing
