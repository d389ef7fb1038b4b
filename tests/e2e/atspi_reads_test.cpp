// The tree cache, the read-ahead bursts and the direct connections to applications are only faster ways
// to read the same tree: a projection made through them must be, byte for byte, the one made by reading
// every element on its own over the accessibility bus. Both run here on the Linux backend against the
// fixture application and gtk3-widget-factory, under several limits.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "accessibility/ax_access.h"
#include "e2e/child_process.h"
#include "e2e/fixture_app.h"
#include "e2e/wait_for.h"
#include "fake_desktop/fake_desktop.h"
#include "platform/linux/accessibility_bus.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_window_server.h"
#include "protocol/cancellation_latch.h"
#include "protocol/json_value.h"

namespace vek::e2e {
namespace {

// The backend with its bulk read withheld: every element is read on its own, as it is asked for.
class ElementByElement final : public AccessibilityService {
public:
    explicit ElementByElement(AccessibilityService& inner) : inner_(inner) {}
    bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
    AXElement applicationElement(std::int32_t pid) override { return inner_.applicationElement(pid); }
    AXError setMessagingTimeout(const AXElement& element, float seconds) override {
        return inner_.setMessagingTimeout(element, seconds);
    }
    AXReply<AXAttributeValue> copyAttributeValue(const AXElement& element, std::string_view name) override {
        return inner_.copyAttributeValue(element, name);
    }
    AXReply<AXAttributeValue::Array> copyMultipleAttributeValues(
        const AXElement& element, std::span<const std::string_view> names) override {
        return inner_.copyMultipleAttributeValues(element, names);
    }
    AXReply<bool> isAttributeSettable(const AXElement& element, std::string_view name) override {
        return inner_.isAttributeSettable(element, name);
    }
    AXError setAttributeValue(const AXElement& element, std::string_view name,
                              const AXAttributeValue& value) override {
        return inner_.setAttributeValue(element, name, value);
    }
    AXReply<AXAttributeValue::Array> copyActionNames(const AXElement& element) override {
        return inner_.copyActionNames(element);
    }
    AXError performAction(const AXElement& element, std::string_view action) override {
        return inner_.performAction(element, action);
    }
    AXReply<AXElement> copyElementAtPosition(const AXElement& application, double x, double y) override {
        return inner_.copyElementAtPosition(application, x, y);
    }
    bool hasWindowNumberLookup() override { return inner_.hasWindowNumberLookup(); }
    AXReply<std::uint32_t> windowNumber(const AXElement& element) override {
        return inner_.windowNumber(element);
    }
    bool windowFramesComeFromWindowServer() override { return inner_.windowFramesComeFromWindowServer(); }
    std::unique_ptr<AXPrefetchScope> prefetchTree(const AXElement&, float, std::int64_t) override {
        return nullptr;
    }

private:
    AccessibilityService& inner_;
};

// One way of reading: its own bus connection and accessibility backend over the shared window server;
// the services a projection does not use come from the fake desktop.
struct Reading {
    Reading(X11WindowServer& windows, bool fastReads)
        : backend(windows, bus, fastReads), plain(backend), windowServer(windows), fast(fastReads) {}

    std::string project(std::int32_t pid, std::optional<std::uint32_t> window, std::int64_t maxElements,
                        std::int64_t maxDepth, bool includeMenus) {
        AccessibilityService& service = fast ? static_cast<AccessibilityService&>(backend) : plain;
        Platform platform{service,        fake.events,    fake.pasteboard,  windowServer,
                          fake.processes, fake.workspace, fake.codeSigning, fake.screenCapture};
        AXAccess access(platform, 5.0f, std::make_shared<CancellationLatch>());
        AXProjection projection =
            access.project(ProcessIdentity{pid, 0, 0}, window, maxElements, maxDepth, includeMenus, true);
        std::string out = projection.text + "\n--- elements\n";
        for (const JSONValue& node : projection.nodes) {
            out += encodeWire(node) + "\n";
        }
        return out;
    }

    AccessibilityBus bus;
    AtspiAccessibility backend;
    ElementByElement plain;
    WindowServer& windowServer;
    testing::FakeDesktop fake;
    bool fast;
};

class AtspiReadsTest : public ::testing::Test {
protected:
    // The two readings agree once the desktop is at rest (focus and layout settle after start-up); a
    // difference that never goes away is the failure.
    void expectSameProjection(std::int32_t pid, std::optional<std::uint32_t> window, std::int64_t maxElements,
                              std::int64_t maxDepth, bool includeMenus, const std::string& label) {
        std::string slow;
        std::string quick;
        const bool agreed = waitFor(
            [&] {
                slow = elementByElement.project(pid, window, maxElements, maxDepth, includeMenus);
                quick = bulk.project(pid, window, maxElements, maxDepth, includeMenus);
                return slow == quick;
            },
            Milliseconds(30000), Milliseconds(200));
        EXPECT_TRUE(agreed) << label << "\n=== element by element:\n" << slow << "\n=== bulk:\n" << quick;
        EXPECT_GT(std::count(quick.begin(), quick.end(), '\n'), 3) << label << quick;
    }

    X11Display display;
    ProcProcessTable table;
    SessionLocks locks;
    X11WindowServer windows{table, locks, display};
    Reading elementByElement{windows, false};
    Reading bulk{windows, true};

    // The fixture with `rows` generated rows, once its tree is on the bus.
    std::unique_ptr<FixtureApp> startWithRows(int rows) {
        FixtureOptions options;
        options.extraArguments = {"--generated", std::to_string(rows)};
        auto app = std::make_unique<FixtureApp>(options);
        const auto pid = static_cast<std::int32_t>(app->pid());
        EXPECT_TRUE(waitFor([&] { return bulk.project(pid, std::nullopt, 100, 10, false).size() > 200; },
                            Milliseconds(20000)));
        return app;
    }
};

TEST_F(AtspiReadsTest, BulkReadsGiveTheSameSnapshotAsElementByElement) {
    std::unique_ptr<FixtureApp> started = startWithRows(30);
    ASSERT_FALSE(HasFailure());
    FixtureApp& app = *started;
    const auto pid = static_cast<std::int32_t>(app.pid());
    struct Case {
        std::optional<std::uint32_t> window;
        std::int64_t maxElements;
        std::int64_t maxDepth;
        bool includeMenus;
        const char* label;
    };
    const Case cases[] = {
        {std::nullopt, 10000, 100, true, "whole application, menus"},
        {std::nullopt, 10000, 100, false, "whole application"},
        {app.mainWindow(), 10000, 100, false, "main window"},
        {app.secondWindow(), 10000, 100, false, "generated window"},
        {app.secondWindow(), 25, 100, false, "generated window, 25 elements"},
        {std::nullopt, 10000, 3, true, "depth 3"},
    };
    for (const Case& c : cases) {
        expectSameProjection(pid, c.window, c.maxElements, c.maxDepth, c.includeMenus, c.label);
    }
}

TEST_F(AtspiReadsTest, AStockApplicationReadsTheSameBothWays) {
    ChildOptions options;
    options.arguments = {"gtk3-widget-factory"};
    options.captureStdout = false;
    ChildProcess factory(options);
    const auto pid = static_cast<std::int32_t>(factory.pid());
    ASSERT_TRUE(waitFor([&] { return bulk.project(pid, std::nullopt, 500, 100, false).size() > 2000; },
                        Milliseconds(30000)));
    expectSameProjection(pid, std::nullopt, 10000, 100, true, "gtk3-widget-factory, menus");
    expectSameProjection(pid, std::nullopt, 10000, 100, false, "gtk3-widget-factory");
}

// Every element's role and frame, depth first from the application; the frames as read one by one.
std::string frames(AccessibilityService& service, std::int32_t pid) {
    std::ostringstream out;
    std::vector<AXElement> stack{service.applicationElement(pid)};
    while (!stack.empty()) {
        AXElement element = stack.back();
        stack.pop_back();
        AXReply<AXAttributeValue> role = service.copyAttributeValue(element, axname::kRole);
        AXReply<AXAttributeValue> position = service.copyAttributeValue(element, axname::kPosition);
        AXReply<AXAttributeValue> size = service.copyAttributeValue(element, axname::kSize);
        const auto* roleName = role.value ? role.value->get<std::string>() : nullptr;
        out << (roleName ? *roleName : "?") << " " << position.error << " " << size.error;
        if (const AXPoint* point = position.value ? position.value->get<AXPoint>() : nullptr) {
            out << " at " << point->x << "," << point->y;
        }
        if (const AXSize* extent = size.value ? size.value->get<AXSize>() : nullptr) {
            out << " size " << extent->width << "x" << extent->height;
        }
        out << "\n";
        AXReply<AXAttributeValue> children = service.copyAttributeValue(element, axname::kChildren);
        if (const auto* list = children.value ? children.value->get<AXAttributeValue::Array>() : nullptr) {
            for (auto child = list->rbegin(); child != list->rend(); ++child) {
                if (const AXElement* next = child->get<AXElement>()) {
                    stack.push_back(*next);
                }
            }
        }
    }
    return out.str();
}

TEST_F(AtspiReadsTest, FramesTheReadAheadLeavesOutAreReadWhenAsked) {
    // Labels and containers get no extents in the read-ahead; asked for their frames during the
    // observation, they answer what they answer read one by one.
    std::unique_ptr<FixtureApp> app = startWithRows(5);
    ASSERT_FALSE(HasFailure());
    const auto pid = static_cast<std::int32_t>(app->pid());
    std::string slow;
    std::string quick;
    const bool agreed = waitFor(
        [&] {
            slow = frames(elementByElement.backend, pid);
            std::unique_ptr<AXPrefetchScope> scope =
                bulk.backend.prefetchTree(bulk.backend.applicationElement(pid), 5.0f, 10000);
            quick = frames(bulk.backend, pid);
            return slow == quick;
        },
        Milliseconds(30000), Milliseconds(200));
    EXPECT_TRUE(agreed) << "=== one by one:\n" << slow << "\n=== in an observation:\n" << quick;
    EXPECT_NE(quick.find("AXStaticText 0 0 at "), std::string::npos) << quick;
    EXPECT_NE(quick.find("AXGroup 0 0 at "), std::string::npos) << quick;
}

}  // namespace
}  // namespace vek::e2e
