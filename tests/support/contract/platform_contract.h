/*
 * A driver starts one application on the desktop it is given, takes it through a static table of
 * checks in order, then ends it and checks what remains. The checks reach the desktop through the
 * WindowServer and ProcessTable that ContractDesktop hands out, and report through GoogleTest
 * assertions. They share the same live application, so a check must not end it, and a change that
 * one makes, such as activating the window, can still be in force for the next.
 */
#pragma once

// What the window server and the process table answer on any desktop, as one table of cases run against
// the fake desktop (unit tests) and against the Linux backend on the test desktop (end-to-end tests), so
// the fake cannot drift from what the backend really answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/native_platform.h"
#include "platform/process_table.h"
#include "platform/window_server.h"

namespace vek::contract {

// One desktop under test.
class ContractDesktop {
public:
    struct Application {
        std::int32_t pid = 0;
        std::uint32_t window = 0;
    };
    virtual ~ContractDesktop() = default;
    virtual WindowServer& windowServer() = 0;
    virtual ProcessTable& processes() = 0;
    // Starts an application showing one normal window titled `title`; it runs until endApplication.
    virtual Application startApplication(const std::string& title) = 0;
    // Ends it and waits for the process to be gone.
    virtual void endApplication(const Application& application) = 0;
};

// Holds within a generous bound: a real desktop reports changes after a short while, the fake at once.
inline bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps a change of the wall clock from stretching or cutting the wait. The
    // condition is tried before the deadline is looked at, so one that already holds returns
    // without a sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A list that cannot be read counts as an empty one, so none means either no list or no such
// window. The entry is returned as a copy because the list is a temporary that dies with the loop.
inline std::optional<RawWindowEntry> entryOf(WindowServer& windows, std::uint32_t window) {
    for (const auto& entry : windows.windowList().value_or(std::vector<RawWindowEntry>{})) {
        if (entry.number == window) {
            return entry;
        }
    }
    return std::nullopt;
}

// `what` is not owned, so it must outlive the table; the string literals used below do. `check`
// returns void because the ASSERT macros leave the function with a plain return.
struct ContractCase {
    const char* what;
    std::function<void(ContractDesktop&, const ContractDesktop::Application&)> check;
};

inline const std::vector<ContractCase>& platformContract() {
    static const std::vector<ContractCase> cases = {
        {"a running application's window is listed with its owner, on layer 0, on screen, titled",
         [](ContractDesktop& desktop, const ContractDesktop::Application& app) {
             auto entry = entryOf(desktop.windowServer(), app.window);
             // A failed ASSERT leaves only this lambda: the entry is not dereferenced, and the
             // remaining cases still run.
             ASSERT_TRUE(entry);
             EXPECT_EQ(entry->ownerPID, app.pid);
             EXPECT_EQ(entry->layer, windowlayer::kNormal);
             EXPECT_EQ(entry->isOnScreen, true);
             // Must stay equal to the title that runPlatformContract passes to startApplication.
             EXPECT_EQ(entry->name, "Contract Window");
             ASSERT_TRUE(entry->bounds && entry->bounds->width && entry->bounds->height);
             EXPECT_GT(*entry->bounds->width, 0);
             EXPECT_GT(*entry->bounds->height, 0);
             EXPECT_TRUE(entry->ownerName && !entry->ownerName->empty());
         }},
        {"a window lies in the space its display shows",
         [](ContractDesktop& desktop, const ContractDesktop::Application& app) {
             auto& windows = desktop.windowServer();
             auto spaces = windows.spacesOfWindow(app.window);
             auto display = windows.displayOfWindow(app.window);
             ASSERT_TRUE(spaces && display);
             auto current = windows.currentSpaceOfDisplay(*display);
             ASSERT_TRUE(current);
             // The current space only has to be among the window's spaces; the list may hold
             // others too.
             EXPECT_NE(std::find(spaces->begin(), spaces->end(), RawSpaceNumber(*current)), spaces->end());
             // For a number that belongs to no window the answer must be none, which is not the
             // same as an empty list.
             EXPECT_EQ(windows.spacesOfWindow(0xFFFFFFF0u), std::nullopt);
         }},
        {"a window found at a point inside it, activation makes its process the front one",
         [](ContractDesktop& desktop, const ContractDesktop::Application& app) {
             auto& windows = desktop.windowServer();
             ASSERT_TRUE(windows.activateWindow(app.window));
             EXPECT_TRUE(eventually([&] { return windows.frontProcessPID() == app.pid; }));
             auto entry = entryOf(windows, app.window);
             ASSERT_TRUE(entry && entry->bounds);
             const auto& b = *entry->bounds;
             EXPECT_TRUE(eventually([&] {
                 // Probes the middle of the window, the point farthest from its edges: with x 100
                 // and width 300 that is x 250.
                 return windows.windowNumberAt(*b.x + *b.width / 2, *b.y + *b.height / 2) == app.window;
             }));
         }},
        {"a running process has a stable start time and an executable; a made-up pid has neither",
         [](ContractDesktop& desktop, const ContractDesktop::Application& app) {
             auto& processes = desktop.processes();
             auto started = processes.startTime(app.pid);
             ASSERT_TRUE(started);
             // Asked twice because a start time that changed between calls could not identify a
             // process.
             EXPECT_EQ(processes.startTime(app.pid), started);
             auto path = processes.executablePath(app.pid);
             ASSERT_TRUE(path);
             EXPECT_EQ(path->front(), '/');
             EXPECT_FALSE(processes.isTerminated(app.pid));
             // 2147483632 still fits a signed 32-bit pid but lies far above 4194304, the highest
             // pid limit Linux accepts.
             constexpr std::int32_t kNoSuchPID = 0x7ffffff0;
             EXPECT_EQ(processes.startTime(kNoSuchPID), std::nullopt);
             EXPECT_TRUE(processes.isTerminated(kNoSuchPID));
         }},
        {"the session of a desktop without a locker is unlocked",
         [](ContractDesktop& desktop, const ContractDesktop::Application&) {
             SessionFacts facts = desktop.windowServer().sessionFacts();
             EXPECT_TRUE(facts.displayReachable);
             // Compared with true rather than false, so that a desktop which cannot tell (none)
             // passes as well. The session as a whole must still come out as a definite false
             // below.
             EXPECT_NE(facts.loginManagerLocked, std::optional<bool>(true));
             EXPECT_NE(facts.screenSaverActive, std::optional<bool>(true));
             EXPECT_EQ(NativePlatform(desktop.windowServer(), desktop.processes()).sessionLocked(),
                       std::optional<bool>(false));
         }},
    };
    return cases;
}

// Runs every case on one application, then checks what its end leaves behind.
inline void runPlatformContract(ContractDesktop& desktop) {
    auto app = desktop.startApplication("Contract Window");
    for (const auto& c : platformContract()) {
        // Lives for one turn of the loop, so a failure inside the check is reported with the name
        // of its case.
        SCOPED_TRACE(c.what);
        c.check(desktop, app);
    }
    SCOPED_TRACE("an ended application's windows leave the list and its process is terminated");
    desktop.endApplication(app);
    // The window list may lag behind the end of the process, so it is polled. The process checks
    // below need no wait, since endApplication returns only once the process is gone.
    EXPECT_TRUE(eventually([&] { return !entryOf(desktop.windowServer(), app.window); }));
    EXPECT_TRUE(desktop.processes().isTerminated(app.pid));
    EXPECT_EQ(desktop.processes().startTime(app.pid), std::nullopt);
}

}  // namespace vek::contract
