#pragma once

#include <dirent.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vek {

// Owns a directory stream.
struct DirectoryClose {
    void operator()(DIR* directory) const { closedir(directory); }
};

// Reads a whole regular file of at most `maxBytes`. Nothing for a missing file, a symbolic link as the
// last component (callers pass resolved paths, so a link there was put in after resolution), anything
// but a regular file (a FIFO or device named like a desktop entry must not block or stream forever),
// a file over the cap, or a read error.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Reads at most `maxBytes` from the start of a /proc file (they report size 0, so no size check
// applies). Nothing when it cannot be opened or read, which for /proc means the process is gone or
// belongs to someone else.
std::optional<std::string> readProcFile(const std::string& path, std::size_t maxBytes);

}  // namespace vek
