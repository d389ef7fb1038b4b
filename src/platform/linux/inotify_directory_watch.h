#pragma once

#include <map>
#include <string>

#include "platform/directory_watch.h"

namespace vek {

// DirectoryWatch over inotify: one non-blocking instance, drained at each take(). A kernel without inotify
// or a user out of instances gives a watch that refuses every directory, so the caller reads afresh.
class InotifyDirectoryWatch final : public DirectoryWatch {
public:
    InotifyDirectoryWatch();
    ~InotifyDirectoryWatch() override;
    InotifyDirectoryWatch(const InotifyDirectoryWatch&) = delete;
    InotifyDirectoryWatch& operator=(const InotifyDirectoryWatch&) = delete;

    bool add(const std::string& directory) override;
    void remove(const std::string& directory) override;
    Changes take() override;

private:
    int descriptor_ = -1;
    std::map<int, std::string> directories_;  // by watch descriptor
    std::map<std::string, int> watches_;      // by directory
};

}  // namespace vek
