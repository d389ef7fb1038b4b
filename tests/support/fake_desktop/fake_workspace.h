#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_desktop/fake_process_table.h"
#include "fake_desktop/fake_window_server.h"
#include "platform/workspace.h"
#include "protocol/native_failure.h"

namespace vek::testing {

// How a launch of one bundle behaves.
struct FakeLaunchScript {
    std::optional<NativeFailure> failure;       // thrown by launchApplication
    bool noProcess = false;                     // the launch returns no process
    int lookupsUntilFinished = 0;               // runningApplication(pid) lookups before finishedLaunching
    bool exitsDuringLaunch = false;             // the process has terminated by the first lookup
    std::optional<std::string> executablePath;  // of the new process; default the bundle's executable
};

// Running applications, installed desktop entries ("bundles") and launches of the fake desktop. A
// launch starts a process in the process table; activation brings the process's windows to the front.
// The frontmost application is the window server's front process unless scripted.
//
// Thread-safe. Calls the process table and the window server without holding its own lock.
class FakeWorkspace final : public Workspace {
public:
    FakeWorkspace(FakeProcessTable& processes, FakeWindowServer& windows);

    void addRunningApplication(RunningApplication application);
    void setFrontmostApplication(std::optional<std::int32_t> pid);
    void setApplicationDirectories(std::vector<std::string> directories);
    void addBundle(std::string path, BundleDescription bundle);
    void removeBundle(const std::string& path);
    void setLaunchScript(std::string bundlePath, FakeLaunchScript script);
    void setActivationRefused(bool refused);
    std::vector<std::int32_t> activatedApplications() const;
    std::vector<std::int32_t> unhiddenApplications() const;
    std::vector<std::string> launchedBundles() const;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<std::int32_t> frontmostApplicationPID() override;
    std::vector<std::string> applicationDirectories() override;
    std::string bundleExtension() override;
    std::optional<BundleDescription> readBundle(const std::string& path) override;
    std::optional<std::string> applicationPathForIdentifier(const std::string& identifier) override;
    std::optional<std::int32_t> launchApplication(const std::string& bundlePath) override;
    bool unhide(std::int32_t pid) override;
    bool activate(std::int32_t pid) override;

private:
    FakeProcessTable& processes_;
    FakeWindowServer& windows_;
    mutable std::mutex lock_;
    std::vector<RunningApplication> applications_;
    std::optional<std::int32_t> frontmostApplication_;
    bool frontmostScripted_ = false;
    std::vector<std::string> applicationDirectories_;
    std::map<std::string, BundleDescription> bundles_;
    std::map<std::string, FakeLaunchScript> launchScripts_;
    std::map<std::int32_t, int> lookupsUntilFinished_;
    std::int32_t nextLaunchPID_ = 40000;
    bool activationRefused_ = false;
    std::vector<std::int32_t> activated_;
    std::vector<std::int32_t> unhidden_;
    std::vector<std::string> launched_;
};

}  // namespace vek::testing
