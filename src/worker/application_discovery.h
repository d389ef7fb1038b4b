#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/workspace.h"
#include "protocol/application_info.h"
#include "protocol/json_value.h"
#include "protocol/process_identity.h"
#include "worker/driver_outcome.h"

namespace vek {

class CancellationLatch;
class NativePlatform;
class RequestParameters;
class TaskCancellation;

// The running applications of the session at one moment, with the frontmost process. A value copied into
// the request that took it; the worker never refreshes it.
struct ApplicationCatalogSnapshot {
    std::vector<ApplicationInfo> applications;  // not terminated, in the workspace's order
    std::optional<std::int32_t> frontmostPID;

    // The first application with this process id.
    std::optional<ApplicationInfo> application(std::int32_t pid) const;
};

// An installed application bundle (Linux: a desktop entry). Equality over all four fields.
struct InstalledApplication {
    std::string path;            // the bundle, symbolic links resolved
    std::string executablePath;  // symbolic links resolved
    std::string name;            // display name, else name, else the bundle's file name without extension
    std::optional<std::string> bundleID;

    friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;

    // The bundle at `path`; nothing when it is not a readable bundle with an executable. Never throws.
    static std::optional<InstalledApplication> read(Workspace& workspace, const std::string& path);

    // Candidates, in order: name, the bundle's file name without extension, bundleID ("" when absent) and
    // path. Exact: some candidate equals the query ignoring case. Otherwise: some candidate contains it
    // ignoring case.
    bool matches(std::string_view query, bool exact) const;

    // {id, displayName, path, isRunning, pid (only when running)}: running means some catalog entry's
    // executable, links resolved, is this application's executable.
    JSONValue json(const std::vector<ApplicationInfo>& catalog) const;
};

namespace ApplicationCatalog {
// The application queue; cannot fail: a workspace that answers nothing gives an empty catalog.
ApplicationCatalogSnapshot snapshot(Workspace& workspace);
}  // namespace ApplicationCatalog

// The running-application selector test of getApp: only regular, named applications are candidates; a
// candidate matches by name ignoring case, by bundle id exactly, by the decimal text of its pid, or, for
// a selector starting with "/", by its bundle path with links resolved.
bool matchesRunningSelector(const ApplicationInfo& application, std::string_view selector);

// Installed-application search and launch. Thread: the application queue (the search walks the file
// system synchronously and polls the latch between entries). Holds only references to platform services
// that outlive it.
class ApplicationIndex;

class ApplicationDiscovery {
public:
    // `index` keeps what was read between searches; without one, this discovery reads afresh.
    explicit ApplicationDiscovery(Workspace& workspace, std::shared_ptr<ApplicationIndex> index = nullptr);

    // Fails with "INVALID_ARGUMENT" "Application query must not be empty", "NATIVE_CANCELLED" "Helper
    // operation cancelled" (checked before every root and every entry) or "AMBIGUOUS_APP" "Too many
    // matching applications; use a more specific name or path" as soon as more than `limit` distinct
    // bundles matched. A query starting with "/" is a path: that bundle alone or nothing. The result is
    // sorted by path in code-point order. `roots` replaces the workspace's application directories.
    std::vector<InstalledApplication> applications(std::string_view query, bool exact, std::int64_t limit,
                                                   const CancellationLatch& cancellation,
                                                   const std::optional<std::vector<std::string>>& roots = {});

    // Starts the application and waits, polling every 25 ms (blocking the calling thread: the coordinator
    // runs it on the application queue), until it has finished launching (Linux: maps a top-level window
    // or joins the accessibility bus). The application is the process the launch started or, when that
    // one is a wrapper that starts the real program, a process of the launch's own session that finished
    // launching: one with a regular window at once, one known only from the accessibility bus once it
    // has stayed for two seconds without any regular window of the launch. Cancellation: the latch, `task`
    // (may be null) and the calling thread's current task. Fails with "NATIVE_CANCELLED", the session
    // failures, "APP_UNAVAILABLE" "Application launch returned no process", "Application exited during
    // launch" (only once no process of the launch is left), or the workspace's own launch failure.
    LaunchedProcess launch(const InstalledApplication& application, const CancellationLatch& cancellation,
                           const NativePlatform& platform, const TaskCancellation* task = nullptr);

    // findApps: "query", "maxAppMatches" in 1..1000, a non-exact search, each result described against
    // the catalog.
    JSONValue findApps(const RequestParameters& params, const ApplicationCatalogSnapshot* catalog,
                       const CancellationLatch& cancellation);

    // The installed application for getApp's "selector": none when a running application matches, or when
    // the selector is the decimal text of a 32-bit pid; otherwise the exact search with limit 1.
    std::shared_ptr<const InstalledApplication> resolveInstalled(const RequestParameters& params,
                                                                 const ApplicationCatalogSnapshot* catalog,
                                                                 const CancellationLatch& cancellation);

private:
    struct LaunchCandidate {
        std::int32_t pid;
        // The started process itself, or a program of its session with a regular window; otherwise a
        // program known only from the accessibility bus, which may still leave (a restart).
        bool certain;
    };
    // The process of a launch that finished launching, if any yet; `alive` says whether any process of
    // the launch is still running.
    std::optional<LaunchCandidate> launchedApplication(std::int32_t pid, std::int32_t session,
                                                       const NativePlatform& platform, bool& alive);

    Workspace& workspace_;
    std::shared_ptr<ApplicationIndex> index_;
};

// Symbolic links resolved as far as the path exists, and the path made absolute and normal otherwise (so
// two spellings of a missing path still compare equal), as file-URL resolution does.
std::string resolvingSymlinks(const std::string& path);

// Case-insensitive text comparison by Unicode full case folding with canonical equivalence
// (foldedForMatching); bytes that are not UTF-8 compare as themselves.
bool equalIgnoringCase(std::string_view a, std::string_view b);
bool containsIgnoringCase(std::string_view text, std::string_view query);

}  // namespace vek
