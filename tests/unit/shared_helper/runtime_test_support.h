/*
 * Gives tests a scratch folder that lives as long as its object, and a reader for a path's mode
 * bits.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vek::testing_support {

// A private scratch folder per test, removed with everything in it at the end.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-runtime-test-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so pattern holds the real name
        // afterwards.
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDirectory() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline unsigned permissionBits(const std::string& path) {
    struct stat status {};
    // lstat reports on a link itself, and 0xffff lies above the 07777 mask, so a failure never
    // equals a real mode.
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xffff;
}

}  // namespace vek::testing_support
