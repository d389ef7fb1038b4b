#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/native_serial_executor.h"
#include "platform/linux/x11_display.h"
#include "platform/window_server.h"

namespace vek {

// Keeps the active window in front while an application the helper launched maps its first windows.
//
// launchApp starts an application without activating it, but X11 window managers (openbox among them)
// focus a newly mapped window. Startup notification cannot say "do not focus" portably (GTK 3 sets no user
// time for a startup id of time 0), so the guard gives the focus back: when the active window moves to a
// window of the launch's session while the guard is armed, the window that was active before the launch
// is activated again, once. The guard ends at that, or after `armedFor`. A focus move the agent asked for
// (activate, show) comes after launchApp answered and the window had mapped, so it is not undone unless it
// beats the window manager's own move to the first window.
//
// Thread: any thread. Property changes of the root window arrive on the display's event thread and are
// judged on the guard's own queue ("qor.vek.focus-guard"), which may wait for the window manager.
class LaunchFocusGuard {
public:
    LaunchFocusGuard(X11Display& display, WindowServer& windows,
                     std::chrono::milliseconds armedFor = std::chrono::seconds(30));
    ~LaunchFocusGuard();
    LaunchFocusGuard(const LaunchFocusGuard&) = delete;
    LaunchFocusGuard& operator=(const LaunchFocusGuard&) = delete;

    // The window active now (read before the launch starts); none when no window is active or the display
    // does not answer.
    std::optional<std::uint32_t> activeWindow();

    // Arms the guard for the launch whose processes form the session `session` (the launched process
    // leads it), giving the focus back to `previous` (what activeWindow() answered before the launch).
    void guard(std::int32_t session, std::optional<std::uint32_t> previous);

private:
    struct Launch {
        std::int32_t session;
        std::uint32_t previous;
        std::chrono::steady_clock::time_point until;
    };
    struct Shared {
        std::mutex lock;
        std::vector<Launch> launches;
    };

    void subscribe();
    void judge();

    X11Display& display_;
    WindowServer& windows_;
    std::chrono::milliseconds armedFor_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex subscribeLock_;
    bool subscribed_ = false;
    X11RootEvents rootEvents_;
    X11Subscription subscription_;
    // Last: destroyed first, so a queued judgement never outlives what it uses.
    NativeSerialExecutor queue_{"qor.vek.focus-guard"};
};

}  // namespace vek
