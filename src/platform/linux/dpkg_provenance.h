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
// requirement text `package "<name>"` and the team `source "<name>"` of the source package it was built from
// (LibreOffice's wrapper script and the program it starts come from two binary packages of one source).
// Everything else (unpackaged, modified, unreadable) has neither.
//
// Thread-safe: the caches have their own lock; callers may use one instance from any thread.
class DpkgProvenance : public CodeSigning {
public:
    // `infoDirectory` is dpkg's database of installed files (tests point it at a directory of their own).
    // dpkg's package status file is the one beside it.
    explicit DpkgProvenance(std::string infoDirectory = "/var/lib/dpkg/info");

    // A desktop entry is judged by its executable (what the launch runs); any other path as itself.
    // Packaged and unmodified code is valid with its requirement; everything else is code without one.
    std::optional<CodeSignature> staticCode(const std::string& path) override;
    std::optional<CodeSignature> processCode(std::int32_t pid) override;

    // The requirement of the file at `path` (resolved by the caller). Never throws.
    std::optional<std::string> requirement(const std::string& path) const;

    // The package names (architecture qualifier kept, as dpkg names the files) that list `path`.
    std::vector<std::string> owners(const std::string& path) const;

    // The source package that binary package `package` (architecture qualifier allowed) was built from, as
    // dpkg's status file records it; a package without a Source field is its own source. None for a
    // package the status file does not list.
    std::optional<std::string> sourceOf(const std::string& package) const;

private:
    // The owning package (as dpkg names its files) whose recorded md5sum the contents match.
    std::optional<std::string> packageAt(const std::string& path) const;
    // What process `pid` runs: the contents are read through /proc/<pid>/exe, so a binary replaced on
    // disk after the process started is judged by what actually runs.
    std::optional<std::string> packageOfProcess(pid_t pid) const;
    std::optional<std::string> packageOf(const std::string& path, int contentsDescriptor) const;
    CodeSignature signatureOf(const std::optional<std::string>& package) const;
    std::vector<std::string> scanOwners(const std::string& path) const;

    std::string infoDirectory_;
    mutable std::mutex mutex_;
    // Owners per path, valid while the info directory's modification time is `cacheStamp_`: dpkg
    // replaces its .list files by rename, so every install or removal moves that time.
    mutable std::map<std::string, std::vector<std::string>> ownerCache_;
    mutable std::optional<std::pair<long long, long long>> cacheStamp_;
    // Source package per binary package ("name" and "name:arch"), valid while the status file's
    // modification time is `sourcesStamp_` (dpkg rewrites it by rename).
    mutable std::map<std::string, std::string, std::less<>> sources_;
    mutable std::optional<std::pair<long long, long long>> sourcesStamp_;
};

}  // namespace vek
