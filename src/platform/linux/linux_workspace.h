#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/accessibility_bus.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/launch_focus_guard.h"
#include "platform/linux/x11_display.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace vek {

// The workspace of an X11 desktop: installed applications are XDG desktop entries (read through GIO),
// running applications are the processes that own top-level windows or are registered on the
// accessibility bus, launching is GIO's, detached into a session of its own.
//
// A running process is named from a desktop entry, tried in this order: the entry this workspace
// launched it from; GIO_LAUNCHED_DESKTOP_FILE in its environment (only when GIO_LAUNCHED_DESKTOP_FILE_PID
// names the process itself, since children inherit the variable); an entry whose StartupWMClass, or whose
// id without ".desktop", equals the WM_CLASS of one of its windows; an entry whose executable is the
// process's. Without an entry it is named by WM_CLASS.
//
// Thread: the main thread, as the interface says; a lock guards the caches all the same, because
// benchmarks and tests call from their own threads. Reads WM_CLASS over the process's X connection and
// lists the accessibility bus's applications over its one bus connection.
class LinuxWorkspace : public Workspace {
public:
    // `windowServer` serves activation (it owns the window manager conversation); it, the display and
    // the bus must outlive this.
    LinuxWorkspace(WindowServer& windowServer, X11Display& display, AccessibilityBus& accessibilityBus);
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<std::int32_t> frontmostApplicationPID() override;

    std::vector<std::string> applicationDirectories() override;
    std::string bundleExtension() override;
    std::optional<BundleDescription> readBundle(const std::string& path) override;
    std::optional<std::string> applicationPathForIdentifier(const std::string& identifier) override;
    std::unique_ptr<DirectoryWatch> watchDirectories() override;

    std::optional<std::int32_t> launchApplication(const std::string& bundlePath) override;
    bool unhide(std::int32_t pid) override;
    bool activate(std::int32_t pid) override;

    // The name the running-application list gives process `pid` (its desktop entry's Name), judged by a
    // window of it with WM_CLASS class `windowClass`; else that class; none when neither is known. For
    // the window server's owner names.
    std::optional<std::string> applicationName(std::int32_t pid,
                                               const std::optional<std::string>& windowClass);

private:
    struct TopLevel;

    std::vector<TopLevel> topLevels();
    std::vector<std::int32_t> accessibilityBusPIDs();
    RunningApplication describe(std::int32_t pid, const std::vector<TopLevel>& windows, bool onBus);
    std::optional<DesktopEntry> entryForProcess(std::int32_t pid, const std::vector<TopLevel>& windows,
                                                const std::optional<std::string>& executable);
    const std::vector<DesktopEntry>& installedEntries();
    // Switches the accessibility status on and gives the launch what its toolkit needs to expose its tree
    // (launch_accessibility.h): environment through `context`, command-line switches into Exec of `file`.
    void prepareAccessibility(const std::string& entryPath, GKeyFile* file, GAppLaunchContext* context);

    WindowServer& windowServer_;
    X11Display& display_;
    AccessibilityBus& accessibilityBus_;
    std::recursive_mutex mutex_;
    // Processes this workspace launched, with the entry they came from; pruned when they are gone.
    std::map<std::int32_t, std::string> launched_;
    // Every installed entry, for naming by WM_CLASS or executable; rescanned when a directory changed.
    std::vector<DesktopEntry> installed_;
    std::vector<std::string> installedRoots_;
    std::vector<std::pair<std::string, std::int64_t>> installedStamp_;
    std::chrono::steady_clock::time_point installedScanned_{};
    // Gives the focus back when the window manager focuses a launched application's new window.
    LaunchFocusGuard focusGuard_{display_, windowServer_};
};

// The desktop entries under `roots`, in root order and then path order, each read once; hidden files and
// directories are skipped. Walks at most `maxDepth` levels and reads at most `maxEntries` files, so a huge
// or deeply nested directory cannot stall a caller. The directories visited, with their modification
// times, go to `visited` when given.
std::vector<DesktopEntry> scanDesktopEntries(
    const std::vector<std::string>& roots,
    std::vector<std::pair<std::string, std::int64_t>>* visited = nullptr, int maxDepth = 8,
    std::size_t maxEntries = 20000);

}  // namespace vek
