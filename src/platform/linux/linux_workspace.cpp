#include "platform/linux/linux_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/linux/file_reading.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/inotify_directory_watch.h"
#include "platform/linux/launch_accessibility.h"
#include "platform/linux/proc_process_table.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

using Clock = std::chrono::steady_clock;

// /proc/<pid>/environ of a graphical process is a few kilobytes; the variables looked for are near the
// top in practice, and reading further only costs time.
constexpr std::size_t maxEnvironmentBytes = 256 * 1024;
// Installed entries are rescanned at least this often even when no directory changed (an entry edited
// in place keeps its directory's modification time).
constexpr auto installedMaxAge = std::chrono::seconds(10);
// Launched processes remembered for naming; the map is pruned of dead processes past this size.
constexpr std::size_t maxRemembered = 256;
// Windows read per listing; more top-level windows than this is not a desktop a person uses.
constexpr std::size_t maxTopLevels = 4096;

std::string procPath(std::int32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool processExists(std::int32_t pid) {
    struct stat status {};
    return pid > 0 && ::stat(procPath(pid, "").c_str(), &status) == 0;
}

// A zombie has exited; only its parent's wait is missing.
bool processTerminated(std::int32_t pid) {
    auto stat = readProcFile(procPath(pid, "stat"), 4096);
    if (!stat) {
        return true;
    }
    // The command name is in parentheses and may itself hold ") ", so the state follows the last one.
    auto close = stat->rfind(") ");
    if (close == std::string::npos || close + 2 >= stat->size()) {
        return true;
    }
    char state = (*stat)[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<std::string> readLink(const std::string& path) {
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> environmentValue(std::string_view environment, std::string_view name) {
    while (!environment.empty()) {
        auto end = environment.find('\0');
        std::string_view entry = environment.substr(0, end);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        environment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string withoutDesktopSuffix(const std::string& id) {
    constexpr std::string_view suffix = ".desktop";
    return id.ends_with(suffix) ? id.substr(0, id.size() - suffix.size()) : id;
}

std::int64_t modificationStamp(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

void scanDirectory(const std::string& directory, int depthLeft, std::size_t maxEntries,
                   std::vector<std::string>& files,
                   std::vector<std::pair<std::string, std::int64_t>>* visited) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    if (visited) {
        visited->emplace_back(directory, modificationStamp(status));
    }
    std::unique_ptr<DIR, DirectoryClose> handle(opendir(directory.c_str()));
    if (!handle) {
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(handle.get())) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (files.size() >= maxEntries) {
            return;
        }
        std::string path = directory + "/" + name;
        struct stat entryStatus {};
        // lstat: a link to a directory is not followed, which is what keeps a link loop finite.
        if (::lstat(path.c_str(), &entryStatus) != 0) {
            continue;
        }
        if (S_ISDIR(entryStatus.st_mode)) {
            if (depthLeft > 0) {
                scanDirectory(path, depthLeft - 1, maxEntries, files, visited);
            }
        } else if (name.size() > 8 && name.ends_with(".desktop")) {
            files.push_back(std::move(path));
        }
    }
}

bool sameStamp(const std::vector<std::pair<std::string, std::int64_t>>& stamp) {
    for (const auto& [directory, time] : stamp) {
        struct stat status {};
        std::int64_t now = ::stat(directory.c_str(), &status) == 0 ? modificationStamp(status) : -1;
        if (now != time) {
            return false;
        }
    }
    return true;
}

// Runs in the launched process between fork and exec: only async-signal-safe calls. A session of its
// own keeps the application out of the helper's process group and terminal signals.
void detachChild(gpointer) {
    ::setsid();
}

void rememberPID(GDesktopAppInfo*, GPid pid, gpointer data) {
    *static_cast<std::optional<std::int32_t>*>(data) = static_cast<std::int32_t>(pid);
}

}  // namespace

struct LinuxWorkspace::TopLevel {
    std::uint32_t window = 0;
    std::int32_t pid = 0;
    std::optional<std::string> wmInstance;
    std::optional<std::string> wmClass;
    bool normal = false;  // on the normal layer: a normal, dialog, utility or untyped window
};

LinuxWorkspace::LinuxWorkspace(WindowServer& windowServer, X11Display& display,
                               AccessibilityBus& accessibilityBus)
    : windowServer_(windowServer), display_(display), accessibilityBus_(accessibilityBus) {}

LinuxWorkspace::~LinuxWorkspace() = default;

std::vector<LinuxWorkspace::TopLevel> LinuxWorkspace::topLevels() {
    // Windows and their owners come from the window server, so that the catalog names the same process
    // for a window as the window list of listWindows does (X-Resource client pid before _NET_WM_PID).
    auto list = windowServer_.windowList();
    if (!list) {
        return {};
    }
    std::vector<TopLevel> result;
    for (const auto& entry : *list) {
        if (result.size() >= maxTopLevels) {
            break;
        }
        if (!entry.number || !entry.ownerPID || *entry.ownerPID <= 0) {
            continue;
        }
        TopLevel top;
        top.window = *entry.number;
        top.pid = *entry.ownerPID;
        top.normal = entry.layer.value_or(windowlayer::kNormal) == windowlayer::kNormal;
        result.push_back(top);
    }
    // WM_CLASS, which the window list does not carry: every request sent before the first reply is read.
    auto x = display_.connection();
    if (!x) {
        return result;
    }
    std::vector<xcb_get_property_cookie_t> classes;
    classes.reserve(result.size());
    for (const auto& top : result) {
        classes.push_back(xcb_icccm_get_wm_class(x->get(), top.window));
    }
    for (std::size_t i = 0; i < result.size(); ++i) {
        xcb_icccm_get_wm_class_reply_t wmClass{};
        if (xcb_icccm_get_wm_class_reply(x->get(), classes[i], &wmClass, nullptr) != 0) {
            if (wmClass.instance_name != nullptr && wmClass.instance_name[0] != '\0') {
                result[i].wmInstance = wmClass.instance_name;
            }
            if (wmClass.class_name != nullptr && wmClass.class_name[0] != '\0') {
                result[i].wmClass = wmClass.class_name;
            }
            xcb_icccm_get_wm_class_reply_wipe(&wmClass);
        }
    }
    return result;
}

std::vector<std::int32_t> LinuxWorkspace::accessibilityBusPIDs() {
    auto connection = accessibilityBus_.connection();
    if (!connection) {
        return {};
    }
    GDBusConnection* bus = connection.get();
    GVariantPtr children(g_dbus_connection_call_sync(
        bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
        "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        AccessibilityBus::kCallTimeoutMs, nullptr, nullptr));
    if (!children) {
        accessibilityBus_.failed(bus);
        return {};
    }
    std::vector<std::string> names;
    GVariantIter* iterator = nullptr;
    g_variant_get(children.get(), "(a(so))", &iterator);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(iterator, "(&s&o)", &name, &path)) {
        if (names.size() < maxTopLevels) {
            names.emplace_back(name);
        }
    }
    g_variant_iter_free(iterator);

    std::vector<std::int32_t> result;
    for (const auto& busName : names) {
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, AccessibilityBus::kCallTimeoutMs, nullptr, nullptr));
        if (!reply) {
            continue;  // the application left the bus meanwhile
        }
        guint32 pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        if (pid > 0 && pid <= 0x7fffffff &&
            std::find(result.begin(), result.end(), static_cast<std::int32_t>(pid)) == result.end()) {
            result.push_back(static_cast<std::int32_t>(pid));
        }
    }
    return result;
}

const std::vector<DesktopEntry>& LinuxWorkspace::installedEntries() {
    auto roots = applicationDirectories();
    if (roots != installedRoots_ || Clock::now() - installedScanned_ > installedMaxAge ||
        !sameStamp(installedStamp_)) {
        installedStamp_.clear();
        // A root that does not exist yet is stamped too, so that its creation triggers a rescan.
        for (const auto& root : roots) {
            struct stat status {};
            if (::stat(root.c_str(), &status) != 0) {
                installedStamp_.emplace_back(root, -1);
            }
        }
        installed_ = scanDesktopEntries(roots, &installedStamp_);
        installedRoots_ = roots;
        installedScanned_ = Clock::now();
    }
    return installed_;
}

std::optional<DesktopEntry> LinuxWorkspace::entryForProcess(std::int32_t pid,
                                                            const std::vector<TopLevel>& windows,
                                                            const std::optional<std::string>& executable) {
    auto roots = applicationDirectories();
    // What a launch started, including the program a wrapper script of the entry started in turn: the
    // launch ran it in a session of its own, led by the process it started.
    auto launchedFrom = launched_.find(pid);
    if (launchedFrom == launched_.end()) {
        auto stat = readProcFile(procPath(pid, "stat"), 4096);
        auto fields = stat ? ProcProcessTable::parseStat(*stat) : std::nullopt;
        if (fields && fields->session > 0) {
            launchedFrom = launched_.find(fields->session);
        }
    }
    if (launchedFrom != launched_.end()) {
        if (auto entry = readDesktopEntry(launchedFrom->second, roots)) {
            return entry;
        }
    }
    if (auto environment = readProcFile(procPath(pid, "environ"), maxEnvironmentBytes)) {
        auto file = environmentValue(*environment, "GIO_LAUNCHED_DESKTOP_FILE");
        auto launcherPID = environmentValue(*environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
        if (file && launcherPID && *launcherPID == std::to_string(pid)) {
            if (auto entry = readDesktopEntry(*file, roots)) {
                return entry;
            }
        }
    }
    const auto& installed = installedEntries();
    for (const auto& top : windows) {
        if (top.pid != pid) {
            continue;
        }
        for (const auto& candidate : {top.wmClass, top.wmInstance}) {
            if (!candidate) {
                continue;
            }
            for (const auto& entry : installed) {
                if (entry.startupWMClass &&
                    g_ascii_strcasecmp(entry.startupWMClass->c_str(), candidate->c_str()) == 0) {
                    return entry;
                }
            }
            for (const auto& entry : installed) {
                if (entry.desktopID && g_ascii_strcasecmp(withoutDesktopSuffix(*entry.desktopID).c_str(),
                                                          candidate->c_str()) == 0) {
                    return entry;
                }
            }
        }
    }
    if (executable) {
        // The entry that starts the program as itself ("mousepad %U") before those that start one mode
        // of it ("mousepad --preferences"), whatever their order.
        auto resolved = resolvedPath(*executable);
        const DesktopEntry* withArguments = nullptr;
        for (const auto& entry : installed) {
            if (resolved && entry.executablePath == *resolved) {
                if (!entry.execHasFixedArguments) {
                    return entry;
                }
                withArguments = withArguments ? withArguments : &entry;
            }
        }
        if (withArguments) {
            return *withArguments;
        }
    }
    return std::nullopt;
}

RunningApplication LinuxWorkspace::describe(std::int32_t pid, const std::vector<TopLevel>& windows,
                                            bool onBus) {
    RunningApplication application;
    application.pid = pid;
    application.executablePath = readLink(procPath(pid, "exe"));
    // The kernel marks an executable removed or replaced since exec. The catalog names the path the
    // application was started from; whoever compares it with the live link (the authorization of
    // getApp) then sees the change.
    constexpr std::string_view deleted = " (deleted)";
    if (application.executablePath && application.executablePath->ends_with(deleted)) {
        application.executablePath->resize(application.executablePath->size() - deleted.size());
    }
    application.terminated = processTerminated(pid);
    bool hasWindow = false;
    bool hasNormal = false;
    std::optional<std::string> wmClass;
    for (const auto& top : windows) {
        if (top.pid == pid) {
            hasWindow = true;
            hasNormal = hasNormal || top.normal;
            if (!wmClass) {
                wmClass = top.wmClass ? top.wmClass : top.wmInstance;
            }
        }
    }
    application.finishedLaunching = hasWindow || onBus;
    application.activationPolicy = hasNormal   ? ActivationPolicy::regular
                                   : hasWindow ? ActivationPolicy::accessory
                                               : ActivationPolicy::prohibited;
    if (auto entry = entryForProcess(pid, windows, application.executablePath)) {
        application.localizedName = entry->name ? entry->name : wmClass;
        application.bundleIdentifier = entry->desktopID;
        application.bundlePath = entry->path;
    } else {
        application.localizedName = wmClass;
    }
    return application;
}

std::optional<std::string> LinuxWorkspace::applicationName(std::int32_t pid,
                                                           const std::optional<std::string>& windowClass) {
    std::lock_guard lock(mutex_);
    TopLevel top;
    top.pid = pid;
    top.wmClass = windowClass;
    auto executable = readLink(procPath(pid, "exe"));
    constexpr std::string_view deleted = " (deleted)";
    if (executable && executable->ends_with(deleted)) {
        executable->resize(executable->size() - deleted.size());
    }
    if (auto entry = entryForProcess(pid, {top}, executable); entry && entry->name) {
        return entry->name;
    }
    return windowClass;
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
    std::lock_guard lock(mutex_);
    auto windows = topLevels();
    auto busPIDs = accessibilityBusPIDs();
    std::vector<std::int32_t> order;
    std::set<std::int32_t> seen;
    for (const auto& top : windows) {
        if (seen.insert(top.pid).second) {
            order.push_back(top.pid);
        }
    }
    std::set<std::int32_t> onBus(busPIDs.begin(), busPIDs.end());
    for (auto pid : busPIDs) {
        if (seen.insert(pid).second) {
            order.push_back(pid);
        }
    }
    std::vector<RunningApplication> result;
    for (auto pid : order) {
        if (!processExists(pid)) {
            continue;  // a window left behind by a process of another host, or one that just exited
        }
        result.push_back(describe(pid, windows, onBus.contains(pid)));
    }
    return result;
}

std::optional<RunningApplication> LinuxWorkspace::runningApplication(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    if (!processExists(pid)) {
        return std::nullopt;
    }
    auto windows = topLevels();
    bool hasWindow =
        std::any_of(windows.begin(), windows.end(), [&](const TopLevel& top) { return top.pid == pid; });
    // The bus is asked only when no window answers already: a launch polls this every 25 ms.
    bool onBus = false;
    if (!hasWindow) {
        auto busPIDs = accessibilityBusPIDs();
        onBus = std::find(busPIDs.begin(), busPIDs.end(), pid) != busPIDs.end();
    }
    return describe(pid, windows, onBus);
}

std::optional<std::int32_t> LinuxWorkspace::frontmostApplicationPID() {
    auto pid = windowServer_.frontProcessPID();
    if (pid && *pid > 0 && processExists(*pid)) {
        return pid;
    }
    return std::nullopt;
}

std::vector<std::string> LinuxWorkspace::applicationDirectories() {
    return xdgApplicationDirectories();
}

std::string LinuxWorkspace::bundleExtension() {
    return "desktop";
}

std::optional<BundleDescription> LinuxWorkspace::readBundle(const std::string& path) {
    auto entry = readDesktopEntry(path, applicationDirectories());
    if (!entry) {
        return std::nullopt;
    }
    return BundleDescription{.executablePath = entry->executablePath,
                             .displayName = entry->name,
                             .name = std::nullopt,
                             .identifier = entry->desktopID};
}

std::unique_ptr<DirectoryWatch> LinuxWorkspace::watchDirectories() {
    return std::make_unique<InotifyDirectoryWatch>();
}

std::optional<std::string> LinuxWorkspace::applicationPathForIdentifier(const std::string& identifier) {
    // A desktop-file id is a file name, with "-" standing for the "/" of a subdirectory; anything that
    // could step out of the application directories is not an id.
    if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.' ||
        identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos ||
        !identifier.ends_with(".desktop")) {
        return std::nullopt;
    }
    auto roots = applicationDirectories();
    for (const auto& root : roots) {
        // "a-b-c.desktop" may be a-b-c.desktop, a/b-c.desktop or a/b/c.desktop: try each split of the
        // dashes from the left, as the XDG rules map subdirectories.
        std::vector<std::string> candidates{identifier};
        std::string relative = identifier;
        for (std::size_t at = relative.find('-'); at != std::string::npos; at = relative.find('-', at + 1)) {
            std::string variant = relative;
            variant[at] = '/';
            candidates.push_back(variant);
            relative = variant;
        }
        for (const auto& candidate : candidates) {
            auto entry = readDesktopEntry(root + "/" + candidate, roots);
            if (entry && entry->desktopID == identifier) {
                return entry->path;
            }
        }
    }
    return std::nullopt;
}

void LinuxWorkspace::prepareAccessibility(const std::string& entryPath, GKeyFile* file,
                                          GAppLaunchContext* context) {
    // Toolkits that look once, as they start, must find the status on already: set before the launch.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        GObjectPtr<GDBusConnection> session(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        if (session) {
            g_dbus_connection_set_exit_on_close(session.get(), FALSE);
            switchAccessibilityStatusOn(session.get(), AccessibilityBus::kCallTimeoutMs);
            g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
        }
    }
    auto entry = readDesktopEntry(entryPath, xdgApplicationDirectories());
    LaunchAccessibility additions = launchAccessibilityFor(entry ? entry->executablePath : std::string());
    for (const auto& [name, value] : additions.environment) {
        g_app_launch_context_setenv(context, name.c_str(), value.c_str());
    }
    for (const std::string& name : additions.unset) {
        g_app_launch_context_unsetenv(context, name.c_str());
    }
    if (additions.arguments.empty()) {
        return;
    }
    std::unique_ptr<gchar, GFree> exec(
        g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    if (!exec) {
        return;
    }
    if (auto changed = execWithArguments(exec.get(), additions.arguments)) {
        g_key_file_set_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, changed->c_str());
    }
}

std::optional<std::int32_t> LinuxWorkspace::launchApplication(const std::string& bundlePath) {
    std::lock_guard lock(mutex_);
    // Read through the same capped, regular-file-only path as discovery: the entry was checked when it
    // was selected, and what GIO reads now must not be a FIFO put in its place.
    auto resolved = resolvedPath(bundlePath);
    auto contents = resolved ? readRegularFile(*resolved, maxDesktopEntryBytes) : std::nullopt;
    if (!contents) {
        throw NativeFailure::nativeError("The desktop entry " + bundlePath + " could not be read");
    }
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GObjectPtr<GDesktopAppInfo> info;
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    if (g_key_file_load_from_data(file.get(), contents->data(), contents->size(), G_KEY_FILE_NONE, nullptr)) {
        prepareAccessibility(*resolved, file.get(), context.get());
        info.reset(g_desktop_app_info_new_from_keyfile(file.get()));
    }
    if (!info) {
        throw NativeFailure::nativeError("The desktop entry " + bundlePath + " cannot be launched");
    }

    // Standard streams go to /dev/null: an application holding the helper's stdout would keep the
    // launcher's ready pipe open. GLib closes every other descriptor and, without DO_NOT_REAP_CHILD,
    // forks twice so the application is not the helper's child.
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        throw NativeFailure::systemCall("open /dev/null", errno);
    }
    // launchApp does not activate: what is in front now stays there (launch_focus_guard.h).
    std::optional<std::uint32_t> inFront = focusGuard_.activeWindow();
    std::optional<std::int32_t> pid;
    GError* rawError = nullptr;
    gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        info.get(), nullptr, context.get(), G_SPAWN_SEARCH_PATH, detachChild, nullptr, rememberPID, &pid,
        devNull, devNull, devNull, &rawError);
    ::close(devNull);
    GErrorPtr error(rawError);
    if (!launched) {
        throw NativeFailure::nativeError(error && error->message ? error->message
                                                                 : "Application launch failed");
    }
    if (pid && *pid > 0) {
        focusGuard_.guard(*pid, inFront);  // the launched process leads a session of its own
        if (launched_.size() >= maxRemembered) {
            std::erase_if(launched_, [](const auto& item) { return !processExists(item.first); });
        }
        if (launched_.size() < maxRemembered) {
            launched_[*pid] = *resolved;
        }
        return pid;
    }
    return std::nullopt;
}

bool LinuxWorkspace::unhide(std::int32_t pid) {
    // X11 has no application-wide hiding; a minimised window is restored when it is activated.
    return processExists(pid);
}

bool LinuxWorkspace::activate(std::int32_t pid) {
    auto list = windowServer_.windowList();
    if (!list) {
        return false;
    }
    for (const auto& entry : *list) {  // front to back: the application's front window
        if (entry.ownerPID == pid && entry.number &&
            entry.layer.value_or(windowlayer::kNormal) == windowlayer::kNormal) {
            return windowServer_.activateWindow(*entry.number);
        }
    }
    return false;
}

std::vector<DesktopEntry> scanDesktopEntries(const std::vector<std::string>& roots,
                                             std::vector<std::pair<std::string, std::int64_t>>* visited,
                                             int maxDepth, std::size_t maxEntries) {
    std::vector<DesktopEntry> result;
    std::set<std::string> seen;
    std::set<std::string> seenIDs;
    for (const auto& root : roots) {
        std::vector<std::string> files;
        scanDirectory(root, maxDepth, maxEntries, files, visited);
        for (const auto& file : files) {
            auto entry = readDesktopEntry(file, roots);
            // An id found earlier (a user entry) shadows the same id further down the search path.
            if (entry && seen.insert(entry->path).second &&
                (!entry->desktopID || seenIDs.insert(*entry->desktopID).second)) {
                result.push_back(std::move(*entry));
            }
        }
    }
    return result;
}

}  // namespace vek
