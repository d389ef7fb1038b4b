#pragma once

#include <set>
#include <string>

namespace vek {

// Tells which watched directories changed, so that what was read from them can be kept until they do.
// Each directory is watched for its own entries only (not its subdirectories' contents).
// Thread: one caller at a time (the owner's lock).
class DirectoryWatch {
public:
    virtual ~DirectoryWatch() = default;

    // Starts watching; false when the directory cannot be watched (gone, no permission, out of watches).
    virtual bool add(const std::string& directory) = 0;
    virtual void remove(const std::string& directory) = 0;

    struct Changes {
        // Watched directories in which an entry was created, removed, renamed, written or changed its
        // attributes, or which were themselves removed or moved.
        std::set<std::string> directories;
        // Changes were lost (the queue overflowed): every watched directory must count as changed.
        bool lost = false;
    };
    // The changes since the last call; never waits.
    virtual Changes take() = 0;
};

}  // namespace vek
