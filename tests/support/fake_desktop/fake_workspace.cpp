/*
 * Holds the scripted applications, bundles and launches, and passes process and window effects on
 * to the process table and the window server. A launch adds a process to the table and then lists
 * an application for it; exit and reuse notices from the table later mark or drop that
 * application. Those notices take lock_, so the lock is released before calling either
 * collaborator.
 */
#include "fake_desktop/fake_workspace.h"

#include <algorithm>
#include <utility>

namespace vek::testing {

FakeWorkspace::FakeWorkspace(FakeProcessTable& processes, FakeWindowServer& windows)
    : processes_(processes), windows_(windows) {
    processes_.subscribe(FakeProcessObserver{
        .started = nullptr,
        .exited =
            [this](std::int32_t pid) {
                std::lock_guard guard(lock_);
                for (auto& application : applications_) {
                    if (application.pid == pid) {
                        // The record is marked, not removed, so a later lookup of the pid still
                        // finds the application and sees that it terminated.
                        application.terminated = true;
                    }
                }
            },
        .reused =
            [this](std::int32_t pid) {
                std::lock_guard guard(lock_);
                // Once a pid is reused, the old record would describe the wrong process, so it is
                // dropped.
                std::erase_if(applications_, [pid](const RunningApplication& a) { return a.pid == pid; });
            },
    });
}

void FakeWorkspace::addRunningApplication(RunningApplication application) {
    std::lock_guard guard(lock_);
    applications_.push_back(std::move(application));
}

void FakeWorkspace::setFrontmostApplication(std::optional<std::int32_t> pid) {
    std::lock_guard guard(lock_);
    frontmostApplication_ = pid;
    // Scripting nullopt also counts: frontmostApplicationPID then reports no application instead
    // of asking the window server.
    frontmostScripted_ = true;
}

void FakeWorkspace::setApplicationDirectories(std::vector<std::string> directories) {
    std::lock_guard guard(lock_);
    applicationDirectories_ = std::move(directories);
}

void FakeWorkspace::addBundle(std::string path, BundleDescription bundle) {
    std::lock_guard guard(lock_);
    bundles_.insert_or_assign(std::move(path), std::move(bundle));
}

void FakeWorkspace::removeBundle(const std::string& path) {
    std::lock_guard guard(lock_);
    bundles_.erase(path);
}

void FakeWorkspace::setLaunchScript(std::string bundlePath, FakeLaunchScript script) {
    std::lock_guard guard(lock_);
    launchScripts_.insert_or_assign(std::move(bundlePath), std::move(script));
}

void FakeWorkspace::setActivationRefused(bool refused) {
    std::lock_guard guard(lock_);
    activationRefused_ = refused;
}

std::vector<std::int32_t> FakeWorkspace::activatedApplications() const {
    std::lock_guard guard(lock_);
    return activated_;
}

std::vector<std::int32_t> FakeWorkspace::unhiddenApplications() const {
    std::lock_guard guard(lock_);
    return unhidden_;
}

std::vector<std::string> FakeWorkspace::launchedBundles() const {
    std::lock_guard guard(lock_);
    return launched_;
}

std::vector<RunningApplication> FakeWorkspace::runningApplications() {
    std::lock_guard guard(lock_);
    return applications_;
}

std::optional<RunningApplication> FakeWorkspace::runningApplication(std::int32_t pid) {
    std::lock_guard guard(lock_);
    for (auto& application : applications_) {
        if (application.pid != pid) {
            continue;
        }
        // Each lookup of the pid uses up one step of the countdown. With a count of 2, the first
        // two lookups return an unfinished application and the third returns it finished.
        // runningApplications does not advance the count.
        auto pending = lookupsUntilFinished_.find(pid);
        if (pending != lookupsUntilFinished_.end()) {
            if (pending->second <= 0) {
                application.finishedLaunching = true;
                lookupsUntilFinished_.erase(pending);
            } else {
                --pending->second;
            }
        }
        return application;
    }
    return std::nullopt;
}

std::optional<std::int32_t> FakeWorkspace::frontmostApplicationPID() {
    {
        std::lock_guard guard(lock_);
        if (frontmostScripted_) {
            return frontmostApplication_;
        }
    }
    return windows_.frontProcessPID();
}

std::vector<std::string> FakeWorkspace::applicationDirectories() {
    std::lock_guard guard(lock_);
    return applicationDirectories_;
}

std::string FakeWorkspace::bundleExtension() {
    return "desktop";
}

std::optional<BundleDescription> FakeWorkspace::readBundle(const std::string& path) {
    std::lock_guard guard(lock_);
    auto found = bundles_.find(path);
    return found == bundles_.end() ? std::nullopt : std::optional<BundleDescription>(found->second);
}

std::optional<std::string> FakeWorkspace::applicationPathForIdentifier(const std::string& identifier) {
    std::lock_guard guard(lock_);
    // The map is sorted by path, so if several bundles share an identifier, the lowest path wins.
    for (const auto& [path, bundle] : bundles_) {
        if (bundle.identifier == identifier) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> FakeWorkspace::launchApplication(const std::string& bundlePath) {
    std::unique_lock guard(lock_);
    // Recorded first, so launchedBundles includes launches that then throw or yield no process.
    launched_.push_back(bundlePath);
    FakeLaunchScript script;
    if (auto found = launchScripts_.find(bundlePath); found != launchScripts_.end()) {
        script = found->second;
    }
    if (script.failure) {
        throw *script.failure;
    }
    if (script.noProcess) {
        return std::nullopt;
    }
    std::optional<BundleDescription> bundle;
    if (auto found = bundles_.find(bundlePath); found != bundles_.end()) {
        bundle = found->second;
    }
    // The script's path wins over the bundle's; without either the executable is empty.
    std::string executable = script.executablePath.value_or(
        bundle ? bundle->executablePath.value_or(std::string()) : std::string());
    std::string name = bundle ? bundle->displayName.value_or("app") : "app";
    // The pid is taken under the lock, so concurrent launches get different ones.
    std::int32_t pid = nextLaunchPID_++;
    // The table may notify the observers above, which take lock_. The application is listed only
    // after addProcess, since a reuse notice for this pid would erase a record already there.
    guard.unlock();
    processes_.addProcess(pid, name, executable);
    guard.lock();
    RunningApplication application;
    application.pid = pid;
    application.localizedName = name;
    if (bundle) {
        application.bundleIdentifier = bundle->identifier;
    }
    application.bundlePath = bundlePath;
    application.executablePath = executable;
    application.activationPolicy = ActivationPolicy::regular;
    // An application that exits during launch never counts as finished, even with a lookup count
    // of 0.
    application.finishedLaunching = script.lookupsUntilFinished <= 0 && !script.exitsDuringLaunch;
    applications_.push_back(application);
    if (script.lookupsUntilFinished > 0) {
        lookupsUntilFinished_[pid] = script.lookupsUntilFinished;
    }
    guard.unlock();
    if (script.exitsDuringLaunch) {
        // This must follow the push_back: the exit notice marks only applications already listed.
        // The caller still receives the pid.
        processes_.exitProcess(pid);
    }
    return pid;
}

bool FakeWorkspace::unhide(std::int32_t pid) {
    std::lock_guard guard(lock_);
    // Only the request is recorded; no application or window changes.
    unhidden_.push_back(pid);
    return true;
}

bool FakeWorkspace::activate(std::int32_t pid) {
    {
        std::lock_guard guard(lock_);
        // Refused attempts are recorded too, but leave the frontmost application and the window
        // order untouched.
        activated_.push_back(pid);
        if (activationRefused_) {
            return false;
        }
        // A scripted frontmost application hides the window server's front process, so it has to
        // be updated here for the activation to show.
        if (frontmostScripted_) {
            frontmostApplication_ = pid;
        }
    }
    windows_.bringProcessToFront(pid);
    return true;
}

}  // namespace vek::testing
