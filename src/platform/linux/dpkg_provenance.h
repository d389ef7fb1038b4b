#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signing.h"

namespace vek {

// Distribution provenance, the Linux stand-in for a code signature: an executable that an installed
// Debian package owns, and whose contents still match the md5sum the package recorded for it, has the
// requirement text `package "<name>"`. Everything else (unpackaged, modified, unreadable) has none.
//
// Thread-safe: the owner cache has its own lock; callers may use one instance from any thread.
class DpkgProvenance : public CodeSigning {
public:
    // `infoDirectory` is dpkg's database of installed files (tests point it at a directory of their own).
    explicit DpkgProvenance(std::string infoDirectory = "/var/lib/dpkg/info");

    // A desktop entry is judged by its executable (what the launch runs); any other path as itself.
    // Packaged and unmodified code is valid with its requirement; everything else is code without one.
    std::optional<CodeSignature> staticCode(const std::string& path) override;
    std::optional<CodeSignature> processCode(std::int32_t pid) override;

    // The requirement of the file at `path` (resolved by the caller). Never throws.
    std::optional<std::string> requirement(const std::string& path) const;

    // The requirement of what process `pid` runs: the contents are read through /proc/<pid>/exe, so a
    // binary replaced on disk after the process started is judged by what actually runs.
    std::optional<std::string> processRequirement(pid_t pid) const;

    // The package names (architecture qualifier kept, as dpkg names the files) that list `path`.
    std::vector<std::string> owners(const std::string& path) const;

private:
    std::optional<std::string> requirementOf(const std::string& path, int contentsDescriptor) const;
    std::vector<std::string> scanOwners(const std::string& path) const;

    std::string infoDirectory_;
    mutable std::mutex mutex_;
    // Owners per path, valid while the info directory's modification time is `cacheStamp_`: dpkg
    // replaces its .list files by rename, so every install or removal moves that time.
    mutable std::map<std::string, std::vector<std::string>> ownerCache_;
    mutable std::optional<std::pair<long long, long long>> cacheStamp_;
};

}  // namespace vek
