#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/json_value.h"
#include "shared_helper/shared_helper_options.h"

namespace vek {

// The private directory in which all clients and the helper of one user meet, and the named files in it:
//   <dir>/<key>.lock      version lock, held by the helper of this build for its whole life
//   <dir>/path-<h>.lock   executable lock, held by any helper started from the same resolved path for
//                         the same desktop
//   <dir>/<key>.sock      the helper's listening socket
//   <dir>/<key>.ready     readiness record, the same bytes the helper prints as its ready line
// Created with its final mode and checked with lstat, never followed through a link and never repaired:
// a directory or file that another user could have prepared is refused (the discipline of tmux's
// socket directory). A plain value; any thread.
class RuntimeDirectory {
public:
    RuntimeDirectory(std::string directory, std::string runtimeKey, double startupTimeoutSeconds);
    explicit RuntimeDirectory(const SharedHelperOptions& options)
        : RuntimeDirectory(options.directory, options.runtimeKey, options.startupTimeout) {}

    const std::string& directory() const { return directory_; }
    const std::string& runtimeKey() const { return runtimeKey_; }
    double startupTimeout() const { return startupTimeout_; }

    std::string versionLockPath() const { return directory_ + "/" + runtimeKey_ + ".lock"; }
    std::string socketPath() const { return directory_ + "/" + runtimeKey_ + ".sock"; }
    std::string readyPath() const { return directory_ + "/" + runtimeKey_ + ".ready"; }

    // The default directory of the stdio client: "/tmp/qor-vek-" + uid.
    static std::string defaultDirectory();

    // Creates the directory (mode 0700) when missing and checks that it is a real 0700 directory of
    // this user. Throws NativeFailure.
    void prepare() const;

    // "<dir>/path-<sha256 of the resolved executable path and the desktop identity>.lock". Throws
    // NativeFailure.
    std::string executableLockPath() const;

    // Waits up to the startup timeout for a readiness record of a live helper of this key with an owned
    // socket; returns the record's bytes ending in one line feed. Throws NativeFailure.
    std::string existingReady() const;
    // The same wait, but it answers none as soon as `stopWaiting()` is true (asked after every look at the
    // record that found none).
    std::optional<std::string> existingReady(const std::function<bool()>& stopWaiting) const;

    // The readiness record object of a helper of this key.
    JSONValue ready(int pid, const std::string& instanceID) const;

    // Writes the record (already encoded, without line feed) to <dir>/<key>.ready atomically with mode
    // 0600. Throws NativeFailure.
    void publishReady(const std::string& encodedRecord) const;

    // True when `record` (the text of a readiness record) names this key, a live process and the
    // owned socket exists: the test existingReady() applies on each poll.
    bool acceptsReady(const std::string& record) const;

private:
    std::string directory_;
    std::string runtimeKey_;
    double startupTimeout_;
};

}  // namespace vek
