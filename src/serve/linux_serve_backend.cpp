#include "serve/linux_serve_backend.h"

#include <chrono>
#include <memory>

#include "input/clipboard_paste.h"
#include "platform/linux/accessibility_bus.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/dpkg_provenance.h"
#include "platform/linux/linux_workspace.h"
#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_event_service.h"
#include "platform/linux/x11_pasteboard.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/linux/x11_window_server.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "worker/application_services.h"
#include "worker/ax_worker.h"
#include "worker/capture_services.h"
#include "worker/foreground_services.h"

namespace vek {
namespace {

// Owns every service for the life of the serve process. Order matters: the display (the process's one X
// connection and its event pump) and the accessibility bus come first and go last; the window server
// uses the process table and the lock keepers, the workspace and input use the window server.
struct LinuxBackend {
    X11Display display;
    AccessibilityBus accessibilityBus;
    ProcProcessTable processes;
    SessionLocks locks;
    X11WindowServer windowServer{processes, locks, display};
    LinuxWorkspace workspace{windowServer, display, accessibilityBus};
    DpkgProvenance codeSigning;
    AtspiAccessibility accessibility{windowServer, accessibilityBus};
    X11EventService events{display, windowServer};
    X11Pasteboard pasteboard{display};
    X11ScreenCapture screenCapture{display, windowServer};

    // A window's owner is named as listApps names its application.
    LinuxBackend() {
        windowServer.setOwnerNaming([this](std::int32_t pid, const std::optional<std::string>& windowClass) {
            return workspace.applicationName(pid, windowClass);
        });
    }
    ~LinuxBackend() { windowServer.setOwnerNaming(nullptr); }
    LinuxBackend(const LinuxBackend&) = delete;
    LinuxBackend& operator=(const LinuxBackend&) = delete;

    Platform platform() {
        return Platform{accessibility, events,    pasteboard,  windowServer,
                        processes,     workspace, codeSigning, screenCapture};
    }
};

}  // namespace

SharedHelperServer::Wiring makeLinuxServeWiring() {
    auto backend = std::make_shared<LinuxBackend>();
    auto services = std::make_shared<ExecutionServices>();
    addApplicationServices(*services, backend->platform());
    addForegroundServices(*services, backend->platform());
    addCaptureServices(*services, backend->platform());

    SharedHelperServer::Wiring wiring;
    // The services' callbacks refer to the backend; the aliasing pointer keeps it alive with them.
    auto keep =
        std::make_shared<std::pair<std::shared_ptr<LinuxBackend>, std::shared_ptr<ExecutionServices>>>(
            backend, services);
    wiring.services = std::shared_ptr<const ExecutionServices>(keep, keep->second.get());
    wiring.connection = [backend](const HelperConfiguration& configuration,
                                  std::shared_ptr<CancellationLatch> latch) {
        auto worker =
            std::make_shared<AXWorker>(backend->platform(), std::move(latch), configuration.axTimeoutSeconds,
                                       configuration.textEventIntervalSeconds);
        auto clipboard = std::make_shared<ClipboardPaste>(backend->pasteboard);
        auto restore = [clipboard] { clipboard->restorePending(); };
        return SharedHelperServer::ConnectionParts{std::move(worker), std::move(restore),
                                                   std::move(clipboard)};
    };
    wiring.onDesktopLost = [backend](std::function<void()> handler) {
        backend->display.onLost(std::move(handler));
    };
    // The restored clipboard lives in this process: at exit it goes to a clipboard manager, or this process
    // stays its owner for a while once it no longer serves as the helper.
    wiring.keepClipboard = [backend] { backend->pasteboard.keepContents(std::chrono::hours(24)); };
    return wiring;
}

}  // namespace vek
