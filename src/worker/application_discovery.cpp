/*
 * Turns a query or a selector into installed bundles, and starts a chosen bundle and waits until
 * one of its processes has finished launching. Searches go through applications, which takes its
 * bundles from the ApplicationIndex, or reads one directly for a path, and returns them sorted by
 * resolved path. findApps describes that result against a catalog snapshot, while resolveInstalled
 * consults the snapshot first, so a running application wins over an installed one. launch repeats
 * launchedApplication, which looks at the started process and then at the rest of its session,
 * until a candidate is accepted, nothing is left alive or a cancellation is seen.
 */
#include "worker/application_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "capture/native_platform.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "protocol/task_cancellation.h"
#include "worker/application_index.h"
#include "worker/text_folding.h"

namespace vek {
namespace {

// The poll interval of a launch that has not finished yet.
constexpr auto launchPollInterval = std::chrono::milliseconds(25);
// How long a program that a wrapper started must stay on the accessibility bus, without a regular window
// of any process of the launch, before it counts as the launched application. Joining the bus is weak
// evidence: LibreOffice's first soffice.bin joins it, creates a fresh profile and exits for a restart
// about a second later, and only the second one shows the window.
constexpr auto wrappedProgramSettle = std::chrono::seconds(2);

// One of three sources is enough: the latch, the task handed in or the calling thread's current
// task. Both tasks may be absent; applications passes a null task and still notices the thread's
// own one.
bool isCancelled(const CancellationLatch& cancellation, const TaskCancellation* task) {
    return cancellation.isCancelled() || (task && task->isCancelled()) ||
           (TaskCancellation::current() && TaskCancellation::current()->isCancelled());
}

void checkCancellation(const CancellationLatch& cancellation, const TaskCancellation* task) {
    if (isCancelled(cancellation, task)) {
        throw NativeFailure::helperCancelled();
    }
    cancellation.check();
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot, so "org.demo.Viewer.desktop" gives "org.demo.Viewer". A name whose sole
// dot comes first, such as ".profile", is returned whole rather than as an empty name.
std::string withoutExtension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The dot is looked for in the last component alone, so "/opt/v1.2/tool" yields "", while
// "/opt/Tool.APP" yields "app".
std::string lowerExtension(const std::string& path) {
    std::string name = lastComponent(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return "";
    }
    std::string extension = name.substr(dot + 1);
    // The unsigned char parameter matters: std::tolower is undefined for most negative values,
    // which bytes from 0x80 up would be where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// True when the whole text parses as a 32-bit decimal integer: "812", "0812" and "-5" pass, "812x"
// stops before its end, and "4294967296" is out of range and so can still be searched as a name.
bool isInt32Text(std::string_view text) {
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool isBlank(std::string_view text) {
    // White space and line breaks, ASCII and the Unicode ones a pasted query may carry.
    static constexpr std::string_view spaces[] = {
        " ",      "\t",     "\n",     "\r",     "\v",     "\f",     "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    while (!text.empty()) {
        bool stripped = false;
        for (auto space : spaces) {
            if (text.starts_with(space)) {
                // A listed space takes one to three bytes in UTF-8, so the prefix is removed by
                // its own length; removing one byte would leave a broken character behind.
                text.remove_prefix(space.size());
                stripped = true;
                break;
            }
        }
        if (!stripped) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string resolvingSymlinks(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    // realpath fails unless the whole path exists. Given a null buffer it allocates the result,
    // hence free as the deleter. Longer paths go straight to the textual form below.
    if (path.size() < PATH_MAX) {
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
        if (resolved) {
            return resolved.get();
        }
    }
    // Works on the text alone: "/opt/a/../b/" becomes "/opt/b/" and then, with the trailing slash
    // removed, "/opt/b". The size test keeps the root "/" from becoming empty.
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Both sides are folded as a whole before comparing, because full case folding can change the
// length: "Straße" and "STRASSE" have different lengths but fold to the same text.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return foldedForMatching(a) == foldedForMatching(b);
}

bool containsIgnoringCase(std::string_view text, std::string_view query) {
    return foldedForMatching(text).find(foldedForMatching(query)) != std::string::npos;
}

// A null index is accepted here; applications creates a private one on its first search by name
// and keeps it for the later ones.
ApplicationDiscovery::ApplicationDiscovery(Workspace& workspace, std::shared_ptr<ApplicationIndex> index)
    : workspace_(workspace), index_(std::move(index)) {}

std::optional<ApplicationInfo> ApplicationCatalogSnapshot::application(std::int32_t pid) const {
    for (const auto& application : applications) {
        if (application.pid == pid) {
            return application;
        }
    }
    return std::nullopt;
}

ApplicationCatalogSnapshot ApplicationCatalog::snapshot(Workspace& workspace) {
    ApplicationCatalogSnapshot catalog;
    for (auto& running : workspace.runningApplications()) {
        if (running.terminated) {
            continue;
        }
        ApplicationInfo info;
        info.pid = running.pid;
        info.name = std::move(running.localizedName);
        info.bundleID = std::move(running.bundleIdentifier);
        info.path = std::move(running.bundlePath);
        info.executablePath = std::move(running.executablePath);
        info.regular = running.activationPolicy == ActivationPolicy::regular;
        catalog.applications.push_back(std::move(info));
    }
    // Asked after the list was taken, so this id may belong to a process that is not in
    // applications; application(pid) then gives nothing.
    catalog.frontmostPID = workspace.frontmostApplicationPID();
    return catalog;
}

// An unnamed or non-regular process is refused before the comparisons, even when the selector is
// its pid or path. The pid is compared as text, so "0812" does not select process 812.
bool matchesRunningSelector(const ApplicationInfo& application, std::string_view selector) {
    if (!application.regular || !application.name) {
        return false;
    }
    if (equalIgnoringCase(*application.name, selector)) {
        return true;
    }
    if (application.bundleID && *application.bundleID == selector) {
        return true;
    }
    if (std::to_string(application.pid) == selector) {
        return true;
    }
    // Resolving both sides lets a selector that goes through a link match. It needs the file
    // system, which the text tests above do not.
    return selector.starts_with("/") && application.path &&
           resolvingSymlinks(*application.path) == resolvingSymlinks(std::string(selector));
}

std::optional<InstalledApplication> InstalledApplication::read(Workspace& workspace,
                                                               const std::string& path) {
    // Resolved before the extension is tested, so the target's name decides, not the link's. The
    // tested extension is lower-cased, so the workspace's must be lower case, without a dot, to
    // match.
    std::string resolved = resolvingSymlinks(path);
    if (lowerExtension(resolved) != workspace.bundleExtension()) {
        return std::nullopt;
    }
    auto bundle = workspace.readBundle(resolved);
    if (!bundle || !bundle->executablePath) {
        return std::nullopt;
    }
    InstalledApplication application;
    application.path = resolved;
    // Stored resolved because json compares it with the resolved executables of the catalog.
    application.executablePath = resolvingSymlinks(*bundle->executablePath);
    if (bundle->displayName) {
        application.name = *bundle->displayName;
    } else if (bundle->name) {
        application.name = *bundle->name;
    } else {
        application.name = withoutExtension(lastComponent(resolved));
    }
    application.bundleID = bundle->identifier;
    return application;
}

bool InstalledApplication::matches(std::string_view query, bool exact) const {
    // An absent bundleID becomes an empty candidate, which contains no non-empty query. These four
    // must stay in step with the folded texts built by ApplicationIndex::read, or the index and
    // the second check in resolveInstalled would disagree.
    const std::string candidates[] = {name, withoutExtension(lastComponent(path)), bundleID.value_or(""),
                                      path};
    auto test = exact ? equalIgnoringCase : containsIgnoringCase;
    return std::any_of(std::begin(candidates), std::end(candidates),
                       [&](const std::string& candidate) { return test(candidate, query); });
}

JSONValue InstalledApplication::json(const std::vector<ApplicationInfo>& catalog) const {
    // When several processes run the same executable, the first one in the catalog supplies the
    // pid. The pointer refers into `catalog`, which outlives its use here.
    const ApplicationInfo* running = nullptr;
    for (const auto& application : catalog) {
        if (application.executablePath && resolvingSymlinks(*application.executablePath) == executablePath) {
            running = &application;
            break;
        }
    }
    JSONValue::Object object{
        {"id", JSONValue(bundleID.value_or(path))},
        {"displayName", JSONValue(name)},
        {"path", JSONValue(path)},
        {"isRunning", JSONValue(running != nullptr)},
    };
    if (running) {
        object.emplace("pid", JSONValue(running->pid));
    }
    return JSONValue(std::move(object));
}

std::vector<InstalledApplication> ApplicationDiscovery::applications(
    std::string_view query, bool exact, std::int64_t limit, const CancellationLatch& cancellation,
    const std::optional<std::vector<std::string>>& roots) {
    // Refused before searching, since an empty text is contained in every candidate and would
    // match all bundles.
    if (isBlank(query)) {
        throw NativeFailure::emptyAppQuery();
    }
    if (query.starts_with("/")) {
        auto application = InstalledApplication::read(workspace_, std::string(query));
        return application ? std::vector<InstalledApplication>{*application}
                           : std::vector<InstalledApplication>{};
    }
    std::vector<std::string> directories = roots ? *roots : workspace_.applicationDirectories();
    std::map<std::string, InstalledApplication> found;
    // Folded once for the whole search; the index entries hold their candidates already folded.
    std::string folded = foldedForMatching(query);
    if (!index_) {
        index_ = std::make_shared<ApplicationIndex>(workspace_);
    }
    index_->forEach(
        directories, [&] { checkCancellation(cancellation, nullptr); },
        [&](const ApplicationIndex::Entry& entry) {
            if (!entry.matches(folded, exact)) {
                return;
            }
            // The same bundle reached twice (through a link and directly) counts once.
            found.insert_or_assign(entry.application.path, entry.application);
            // Tested after the insertion, so a repeated path does not count: with limit 2, the
            // third distinct path throws. The exception passes through forEach and ends the walk
            // early.
            if (static_cast<std::int64_t>(found.size()) > limit) {
                throw NativeFailure::tooManyMatchingApps();
            }
        });

    // A second chance when the search gave nothing: the workspace may know the query as an
    // identifier. Its answer counts only if that bundle can be read and itself matches the query.
    if (directories.empty() || found.empty()) {
        if (auto path = workspace_.applicationPathForIdentifier(std::string(query))) {
            auto application = InstalledApplication::read(workspace_, *path);
            if (application && application->matches(query, exact)) {
                found.insert_or_assign(application->path, std::move(*application));
            }
        }
    }

    // The map's order is the byte order of the UTF-8 paths, which is their code-point order.
    std::vector<InstalledApplication> result;
    result.reserve(found.size());
    for (auto& [path, application] : found) {
        result.push_back(std::move(application));
    }
    return result;
}

// `alive` starts as the state of the started process and turns true when its session has other
// members, so it stays false only when neither is left.
std::optional<ApplicationDiscovery::LaunchCandidate> ApplicationDiscovery::launchedApplication(
    std::int32_t pid, std::int32_t session, const NativePlatform& platform, bool& alive) {
    auto started = workspace_.runningApplication(pid);
    alive = started && !started->terminated;
    if (alive && started->finishedLaunching) {
        return LaunchCandidate{pid, true};
    }
    // A wrapper (a shell script, a launcher binary) starts the real program and may exit or wait. What it
    // started stays in the launch's session, whoever became its parent.
    auto members = platform.sessionMembers(session);
    // The started process was judged above. Left in the list, one that has terminated but is still
    // listed would make the launch look alive.
    std::erase(members, pid);
    if (members.empty()) {
        return std::nullopt;
    }
    alive = true;
    std::optional<LaunchCandidate> found;
    for (const auto& running : workspace_.runningApplications()) {
        if (running.terminated || !running.finishedLaunching ||
            std::find(members.begin(), members.end(), running.pid) == members.end()) {
            continue;
        }
        if (running.activationPolicy == ActivationPolicy::regular) {
            return LaunchCandidate{running.pid, true};
        }
        // Kept as a fallback while the loop goes on, because a later process with a regular window
        // takes precedence.
        if (!found) {
            found = LaunchCandidate{running.pid, false};
        }
    }
    return found;
}

LaunchedProcess ApplicationDiscovery::launch(const InstalledApplication& application,
                                             const CancellationLatch& cancellation,
                                             const NativePlatform& platform, const TaskCancellation* task) {
    // Cancellation and the session lock are checked before the launch, so a failure of either
    // starts nothing.
    checkCancellation(cancellation, task);
    NativePlatform::requireUnlocked(platform.sessionLocked());

    auto pid = workspace_.launchApplication(application.path);
    if (!pid) {
        throw NativeFailure::launchReturnedNoProcess();
    }
    // The workspace starts every application as the leader of a session of its own.
    const std::int32_t session = *pid;
    // The program without a regular window that is the candidate, and since when.
    std::optional<std::pair<std::int32_t, std::chrono::steady_clock::time_point>> settling;
    while (true) {
        bool alive = false;
        auto found = launchedApplication(*pid, session, platform, alive);
        // An uncertain candidate has to last. If process 900 appears at 0 s and process 915
        // replaces it at 1 s, the clock restarts and 915 is accepted from 3 s on. Until then
        // `found` is cleared, and as `alive` is true for a session member, the loop continues.
        if (found && !found->certain) {
            auto now = std::chrono::steady_clock::now();
            if (!settling || settling->first != found->pid) {
                settling.emplace(found->pid, now);
            }
            if (now - settling->second < wrappedProgramSettle) {
                found.reset();
            }
        }
        // Cancellation is tested once more, so a request cancelled during the last poll fails
        // instead of returning a process. The session goes back beside the pid because the two
        // differ when a wrapper started the program.
        if (found) {
            checkCancellation(cancellation, task);
            return LaunchedProcess{found->pid, session};
        }
        checkCancellation(cancellation, task);
        // A wrapper that has exited while its program is still starting does not end the wait,
        // since that program keeps `alive` true. The check above comes first, so a cancelled
        // launch reports the cancellation, not the exit.
        if (!alive) {
            throw NativeFailure::exitedDuringLaunch();
        }
        // A plain sleep: this runs on the application queue, and a cancelled request is answered by its
        // caller at once; the poll only has to notice the cancellation before the next platform call.
        std::this_thread::sleep_for(launchPollInterval);
    }
}

JSONValue ApplicationDiscovery::findApps(const RequestParameters& params,
                                         const ApplicationCatalogSnapshot* catalog,
                                         const CancellationLatch& cancellation) {
    std::string query = params.string("query");
    std::int64_t limit = params.integer("maxAppMatches", 1, 1000);
    auto found = applications(query, false, limit, cancellation);
    // Without a catalog the results are described against this empty list, so they all say
    // isRunning false. It is static so that the reference below stays valid.
    static const std::vector<ApplicationInfo> noApplications;
    const auto& running = catalog ? catalog->applications : noApplications;
    JSONValue::Array result;
    result.reserve(found.size());
    for (const auto& application : found) {
        result.push_back(application.json(running));
    }
    return JSONValue(std::move(result));
}

// Null covers several outcomes: a running application matched, the selector is a process id, no
// bundle matched, or the bundle found no longer matches when read again.
std::shared_ptr<const InstalledApplication> ApplicationDiscovery::resolveInstalled(
    const RequestParameters& params, const ApplicationCatalogSnapshot* catalog,
    const CancellationLatch& cancellation) {
    std::string selector = params.string("selector");
    if (catalog) {
        for (const auto& application : catalog->applications) {
            if (matchesRunningSelector(application, selector)) {
                return nullptr;
            }
        }
    }
    if (isInt32Text(selector)) {
        return nullptr;  // a process id never names an installed bundle
    }
    // With limit 1, two distinct bundles that match the selector raise the ambiguity failure
    // instead of one being picked silently.
    auto found = applications(selector, true, 1, cancellation);
    if (found.empty()) {
        return nullptr;
    }
    // Read afresh: what getApp approves and launches must be the bundle as it is now, not as indexed.
    auto current = InstalledApplication::read(workspace_, found.front().path);
    if (!current || !current->matches(selector, true)) {
        return nullptr;
    }
    return std::make_shared<const InstalledApplication>(std::move(*current));
}

}  // namespace vek
