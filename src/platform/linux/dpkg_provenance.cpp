/*
 * Links an executable file or a running process to the Debian package that installed it, using the
 * database dpkg keeps on disk. A path is looked up in the .list files for candidate packages, and
 * a candidate counts when the md5sum it recorded equals that of the contents, read through an open
 * descriptor. The package name then becomes the requirement text of a CodeSignature, and the
 * status file beside the info directory supplies the source package. Owner lists and source names
 * are cached under one mutex, each tied to the modification time of what it was read from.
 */
#include "platform/linux/dpkg_provenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string_view>

#include "base/digest.h"
#include "base/file_descriptor.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/file_reading.h"

namespace vek {
namespace {

// The largest .list files (kernel images, documentation bundles) hold a few megabytes of paths.
constexpr std::size_t maxListBytes = 64 * 1024 * 1024;
constexpr std::size_t maxMd5sumsBytes = 64 * 1024 * 1024;
// A status file lists every package ever configured here: a few megabytes on a full desktop.
constexpr std::size_t maxStatusBytes = 256 * 1024 * 1024;
// Lookups are for application executables only; the cap keeps a long-lived helper's cache bounded.
constexpr std::size_t maxCachedOwners = 1024;

// A hit counts when it fills a whole line: "/usr/bin/foo" is also found inside "/usr/bin/foobar",
// where the next character is not a newline, so the search goes on one character later.
bool containsLine(std::string_view text, std::string_view line) {
    for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
        bool starts = at == 0 || text[at - 1] == '\n';
        std::size_t end = at + line.size();
        bool ends = end == text.size() || text[end] == '\n';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> md5Hex(int descriptor) {
    Digest digest(Digest::Algorithm::md5);
    if (!digest.updateFromDescriptor(descriptor)) {
        return std::nullopt;
    }
    return digest.finishHex();
}

// The recorded md5sum of `path` in a .md5sums file ("<hex>  <path without the leading slash>").
std::optional<std::string> recordedMd5(std::string_view sums, std::string_view path) {
    // Dropping the first character relies on an absolute path. packageOf gets here just for forms
    // with an owner, and owners returns none for an empty or relative path.
    std::string_view relative = path.substr(1);
    while (!sums.empty()) {
        auto newline = sums.find('\n');
        std::string_view line = sums.substr(0, newline);
        sums = newline == std::string_view::npos ? std::string_view() : sums.substr(newline + 1);
        // The length test comes first so that both substr calls stay in range. For "usr/bin/foo"
        // (11 characters) a matching line has 32 + 2 + 11 = 45.
        if (line.size() == 32 + 2 + relative.size() && line.substr(32, 2) == "  " &&
            line.substr(34) == relative) {
            return std::string(line.substr(0, 32));
        }
    }
    return std::nullopt;
}

// With merged /usr, /bin/foo and /usr/bin/foo are one file, but a package lists only the name it
// shipped; the resolved path may be either.
std::vector<std::string> listedForms(const std::string& path) {
    std::vector<std::string> forms{path};
    static constexpr std::array<std::string_view, 6> merged{"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
    for (auto directory : merged) {
        std::string shortPrefix = "/" + std::string(directory) + "/";
        std::string longPrefix = "/usr" + shortPrefix;
        std::string alias;
        if (path.starts_with(longPrefix)) {
            alias = shortPrefix + path.substr(longPrefix.size());
        } else if (path.starts_with(shortPrefix)) {
            alias = longPrefix + path.substr(shortPrefix.size());
        }
        // Without merged directories the two names can be different files, so the alias counts
        // when both resolve to the same path. "/usr/bin/foo" gives the alias "/bin/foo"; the
        // trailing slash in the prefixes keeps "lib" from matching "/lib64/...".
        if (!alias.empty() && resolvedPath(alias) == resolvedPath(path)) {
            forms.push_back(alias);
        }
    }
    return forms;
}

// The architecture is cut off, so "libfoo:amd64" and "libfoo" give the same text: package
// "libfoo", with the name in quotes.
std::string requirementText(const std::string& package) {
    return "package \"" + package.substr(0, package.find(':')) + "\"";
}

std::optional<std::pair<long long, long long>> modificationStamp(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return std::pair<long long, long long>{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// Source package per binary package of a dpkg status file, under the package's name and under
// "name:arch". "Source: name (version)" names a source of another version; no Source field means the
// package is its own source.
std::map<std::string, std::string, std::less<>> sourcePackages(std::string_view status) {
    std::map<std::string, std::string, std::less<>> sources;
    std::string package;
    std::string architecture;
    std::string source;
    // Stores the paragraph under both keys because the name looked up comes from a .list file
    // name, with or without an architecture. When two architectures of a package are listed, the
    // later paragraph wins the plain name while the qualified keys stay apart.
    auto finishParagraph = [&] {
        if (!package.empty()) {
            std::string from = source.empty() ? package : source;
            if (!architecture.empty()) {
                sources[package + ":" + architecture] = from;
            }
            sources[package] = from;
        }
        package.clear();
        architecture.clear();
        source.clear();
    };
    auto fieldValue = [](std::string_view line, std::string_view field) -> std::optional<std::string_view> {
        // The size test keeps the index in range, and the colon test keeps "Package" from matching
        // a longer field name such as "Package-Type".
        if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') {
            return std::nullopt;
        }
        std::string_view value = line.substr(field.size() + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r");
        return first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
    };
    while (!status.empty()) {
        auto newline = status.find('\n');
        std::string_view line = status.substr(0, newline);
        status = newline == std::string_view::npos ? std::string_view() : status.substr(newline + 1);
        if (line.empty()) {
            finishParagraph();
        } else if (auto name = fieldValue(line, "Package")) {
            package = *name;
        } else if (auto arch = fieldValue(line, "Architecture")) {
            architecture = *arch;
        } else if (auto from = fieldValue(line, "Source")) {
            // "glibc (2.36)" becomes "glibc"; without a space, find returns npos and the whole
            // value is kept.
            source = from->substr(0, from->find(' '));
        }
    }
    // The last paragraph may end with the file instead of an empty line. If it was already
    // finished, package is empty and this does nothing.
    finishParagraph();
    return sources;
}

}  // namespace

DpkgProvenance::DpkgProvenance(std::string infoDirectory) : infoDirectory_(std::move(infoDirectory)) {}

// Null means the path does not resolve or its desktop entry cannot be used; a file that no package
// accounts for yields a default CodeSignature instead. Links are resolved before the extension
// test, so a link to a .desktop file is read as an entry.
std::optional<CodeSignature> DpkgProvenance::staticCode(const std::string& path) {
    auto resolved = resolvedPath(path);
    if (!resolved) {
        return std::nullopt;
    }
    std::string executable = *resolved;
    if (resolved->ends_with(".desktop")) {
        auto entry = readDesktopEntry(*resolved, {});
        if (!entry) {
            return std::nullopt;
        }
        executable = entry->executablePath;
    }
    return signatureOf(packageAt(executable));
}

std::optional<CodeSignature> DpkgProvenance::processCode(std::int32_t pid) {
    // Signal 0 sends nothing and just tests for existence. Failure other than ESRCH, such as EPERM
    // for another user's process, still means that the process exists. Zero and negative values
    // would address process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        return std::nullopt;
    }
    return signatureOf(packageOfProcess(pid));
}

CodeSignature DpkgProvenance::signatureOf(const std::optional<std::string>& package) const {
    if (!package) {
        return CodeSignature{};
    }
    auto source = sourceOf(*package);
    return CodeSignature{
        .valid = true,
        .adHoc = false,
        .designatedRequirement = requirementText(*package),
        .teamIdentifier = source ? std::optional("source \"" + *source + "\"") : std::nullopt,
    };
}

// The path is used as given: unlike staticCode, this neither resolves it first nor reads a desktop
// entry.
std::optional<std::string> DpkgProvenance::requirement(const std::string& path) const {
    auto package = packageAt(path);
    return package ? std::optional(requirementText(*package)) : std::nullopt;
}

std::optional<std::string> DpkgProvenance::packageAt(const std::string& path) const {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; packageOf then turns away
    // whatever is not a regular file.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        return std::nullopt;
    }
    return packageOf(path, file.get());
}

std::optional<std::string> DpkgProvenance::packageOfProcess(pid_t pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::array<char, 4096> target{};
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error, so a completely filled buffer may hold a
    // partial path and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return std::nullopt;
    }
    std::string path(target.data(), static_cast<std::size_t>(length));
    // The kernel marks a binary that was removed or replaced since exec; it no longer is the
    // packaged file whatever its contents.
    if (path.empty() || path[0] != '/' || path.ends_with(" (deleted)")) {
        return std::nullopt;
    }
    // Opening the /proc link reaches the file being executed, even if another file has since taken
    // its name. The path serves for the package lookup, the descriptor for the contents.
    FileDescriptor running(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (running.get() < 0) {
        return std::nullopt;
    }
    return packageOf(path, running.get());
}

// The descriptor stays the caller's to close. Candidates without a readable .md5sums file or
// without a line for this form are skipped, since a later one may still match.
std::optional<std::string> DpkgProvenance::packageOf(const std::string& path, int contentsDescriptor) const {
    struct stat status {};
    if (::fstat(contentsDescriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::optional<std::string> actual;
    for (const auto& form : listedForms(path)) {
        for (const auto& package : owners(form)) {
            auto sums = readRegularFile(infoDirectory_ + "/" + package + ".md5sums", maxMd5sumsBytes);
            if (!sums) {
                continue;
            }
            auto recorded = recordedMd5(*sums, form);
            if (!recorded) {
                continue;
            }
            // The contents are hashed when the first recorded sum turns up and the result is kept
            // for the other candidates, so a file without a recorded sum costs no hashing.
            if (!actual) {
                actual = md5Hex(contentsDescriptor);
                if (!actual) {
                    return std::nullopt;
                }
            }
            if (*recorded == *actual) {
                return package;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> DpkgProvenance::owners(const std::string& path) const {
    // A .list file holds one path per line, so a name containing a newline could match two
    // neighbouring lines.
    if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) {
        return {};
    }
    // Taken before the scan: if the directory changes meanwhile, the next call sees a different
    // stamp and drops the result.
    auto stamp = modificationStamp(infoDirectory_);
    if (!stamp) {
        return {};
    }
    {
        std::lock_guard lock(mutex_);
        if (cacheStamp_ != stamp) {
            ownerCache_.clear();
            cacheStamp_ = stamp;
        }
        if (auto found = ownerCache_.find(path); found != ownerCache_.end()) {
            return found->second;
        }
    }
    // Scanned without the lock: a scan reads megabytes, and two racing scans agree.
    auto found = scanOwners(path);
    std::lock_guard lock(mutex_);
    // Another thread may have moved the cache to a newer stamp during the scan; storing then would
    // pass an old result off as current.
    if (cacheStamp_ == stamp) {
        if (ownerCache_.size() >= maxCachedOwners) {
            ownerCache_.clear();
        }
        ownerCache_[path] = found;
    }
    return found;
}

std::optional<std::string> DpkgProvenance::sourceOf(const std::string& package) const {
    std::string statusPath = infoDirectory_ + "/../status";
    auto stamp = modificationStamp(statusPath);
    if (!stamp) {
        return std::nullopt;
    }
    // Held while the file is read and parsed, so threads arriving together wait for one parse
    // instead of repeating it. Lookups in owners wait as well.
    std::lock_guard lock(mutex_);
    if (sourcesStamp_ != stamp) {
        auto status = readRegularFile(statusPath, maxStatusBytes);
        // An unreadable or oversized status file leaves an empty map under the new stamp, so it is
        // not tried again until its modification time changes.
        sources_ = status ? sourcePackages(*status) : decltype(sources_){};
        sourcesStamp_ = stamp;
    }
    auto found = sources_.find(package);
    if (found == sources_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<std::string> DpkgProvenance::scanOwners(const std::string& path) const {
    std::unique_ptr<DIR, DirectoryClose> directory(opendir(infoDirectory_.c_str()));
    if (!directory) {
        return {};
    }
    std::vector<std::string> packages;
    while (dirent* entry = readdir(directory.get())) {
        std::string_view name = entry->d_name;
        if (name.size() > 5 && name.ends_with(".list") && name[0] != '.') {
            auto contents = readRegularFile(infoDirectory_ + "/" + std::string(name), maxListBytes);
            if (contents && containsLine(*contents, path)) {
                // "libfoo:amd64.list" gives "libfoo:amd64", the stem its .md5sums file is looked
                // up by.
                packages.emplace_back(name.substr(0, name.size() - 5));
            }
        }
    }
    // readdir has no defined order; sorting makes repeated scans agree and fixes which package
    // packageOf tries first.
    std::sort(packages.begin(), packages.end());
    return packages;
}

}  // namespace vek
