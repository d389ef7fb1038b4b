/*
 * Gives tests scoped file-system and environment state: constructors set it up and destructors
 * undo it, so cleanup also happens when a test leaves its scope early.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vek {

// A fresh directory under the system temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, which
        // afterwards holds the real path.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // The error_code overloads report failures here instead of throwing out of the destructor.
        std::error_code ignored;
        // Entries made unreadable by a test must be removable again.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            // Permissions are added before the iterator advances, because advancing opens the
            // directory to descend into it. With nofollow, a symbolic link's target outside the
            // tree is not changed.
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all,
                std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Sets (or with nullptr unsets) an environment variable for the scope of a test.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* previous = getenv(name)) {
            // The value is copied because setenv or unsetenv may invalidate the pointer from
            // getenv.
            previous_ = previous;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // An empty previous value is restored as empty, while a variable that was absent is unset
        // again.
        if (previous_) {
            setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace vek
