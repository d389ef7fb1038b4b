#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory_watch.h"

namespace vek {

enum class ActivationPolicy {
    regular,     // an ordinary application (X11: owns a normal top-level window)
    accessory,   // has windows but no regular presence
    prohibited,  // a background process
};

// A running application as the workspace describes it; the catalog decides what to keep.
struct RunningApplication {
    std::int32_t pid = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;  // Linux: the desktop-file id
    std::optional<std::string> bundlePath;        // Linux: the .desktop file
    std::optional<std::string> executablePath;    // links not resolved
    ActivationPolicy activationPolicy = ActivationPolicy::prohibited;
    bool terminated = false;
    // Linux: the process maps a top-level window or appears on the accessibility bus.
    bool finishedLaunching = false;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// What an installed application bundle (Linux: a desktop entry) says about itself.
struct BundleDescription {
    std::optional<std::string> executablePath;  // links not resolved; none when it has no executable
    std::optional<std::string> displayName;     // localized; Linux: Name
    std::optional<std::string> name;            // localized; Linux: none (Name is the display name)
    std::optional<std::string> identifier;      // Linux: the desktop-file id
    friend bool operator==(const BundleDescription&, const BundleDescription&) = default;
};

// Running and installed applications, launching and activation (GIO and EWMH on Linux).
// Thread: execution's application queue, one call at a time; other threads may ask too (the window
// server names window owners through it), so implementations guard what they cache.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Every running application, in the platform's order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) = 0;
    virtual std::optional<std::int32_t> frontmostApplicationPID() = 0;

    // The application directories of the user, local and system domains, in search order.
    virtual std::vector<std::string> applicationDirectories() = 0;
    // The extension (without the dot, lower case) that marks an application bundle ("desktop").
    virtual std::string bundleExtension() = 0;
    // Reads the bundle at a resolved path; none when it is not a bundle.
    virtual std::optional<BundleDescription> readBundle(const std::string& path) = 0;
    // A watch over application directories, so that bundles read once are kept until their directory
    // changes; none when the platform cannot tell (every search then reads every bundle again).
    virtual std::unique_ptr<DirectoryWatch> watchDirectories() { return nullptr; }
    // The bundle path registered for an identifier; none when unknown.
    virtual std::optional<std::string> applicationPathForIdentifier(const std::string& identifier) = 0;

    // Starts the application of a bundle, detached and without activating it. Returns its pid, or none
    // when the launch produced no process; throws NativeFailure with the platform's description of a
    // refused launch.
    virtual std::optional<std::int32_t> launchApplication(const std::string& bundlePath) = 0;
    // Each returns false when the system refuses.
    virtual bool unhide(std::int32_t pid) = 0;
    virtual bool activate(std::int32_t pid) = 0;
};

}  // namespace vek
