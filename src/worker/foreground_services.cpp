/*
 * Installs activation and the system-pointer hover as closures that block their caller. Both share
 * one native wrapper, which activation uses to verify the process and poll the front pid, and
 * which the hover passes on with the window server and event poster.
 */
#include "worker/foreground_services.h"

#include <chrono>
#include <memory>
#include <thread>

#include "capture/native_platform.h"
#include "input/pid_event_poster.h"
#include "input/window_pointer_input.h"
#include "protocol/native_failure.h"

namespace vek {

namespace {

// The window manager activates asynchronously; the observation after activation should see its effect,
// so activation waits for it this long at most (a refusal then shows in that observation).
constexpr auto kActivationWait = std::chrono::milliseconds(2000);
// Sleeping 5 ms between checks allows at most about 400 polls within the 2000 ms limit.
constexpr auto kActivationPoll = std::chrono::milliseconds(5);

}  // namespace

void addForegroundServices(ExecutionServices& services, Platform platform) {
    auto native = std::make_shared<const NativePlatform>(platform);
    Workspace* workspace = &platform.workspace;
    services.activate = [workspace, native](const ProcessIdentity& identity) {
        // The identity is checked first because every later step addresses the process by its pid
        // alone.
        native->verify(identity);
        std::optional<RunningApplication> application = workspace->runningApplication(identity.pid);
        if (!application || application->terminated) {
            throw NativeFailure::exitedBeforeActivation();
        }
        workspace->unhide(identity.pid);
        if (!workspace->activate(identity.pid)) {
            throw NativeFailure::activationRefused();
        }
        // The steady clock keeps wall-clock changes from altering the wait. A process already in
        // front ends the loop without a sleep, and running out of time returns normally instead of
        // throwing.
        auto deadline = std::chrono::steady_clock::now() + kActivationWait;
        while (native->frontPID() != identity.pid && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kActivationPoll);
        }
    };
    auto poster = std::make_shared<const PIDEventPoster>(platform.events);
    WindowServer* windowServer = &platform.windowServer;
    services.systemPointerHover = [native, poster, windowServer](const SystemPointerHover& hover,
                                                                 const std::function<void()>& check) {
        WindowPointerInput::hover(hover.route, hover.point, *native, *windowServer, *poster, check);
    };
}

}  // namespace vek
