#include "platform/linux/inotify_directory_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vek {
namespace {

// Everything that can change what a directory's entries say: entries made, removed, renamed, written,
// given other attributes (a link retargeted shows as a new entry), and the directory itself going away.
constexpr std::uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

InotifyDirectoryWatch::InotifyDirectoryWatch() : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

InotifyDirectoryWatch::~InotifyDirectoryWatch() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

bool InotifyDirectoryWatch::add(const std::string& directory) {
    if (descriptor_ < 0) {
        return false;
    }
    int watch = ::inotify_add_watch(descriptor_, directory.c_str(), watchedEvents);
    if (watch < 0) {
        return false;
    }
    // Two paths of one directory (a link and its target) share a watch descriptor, whose events could
    // name only one of them: the second path counts as unwatched, and its owner lists it every time.
    if (auto existing = directories_.find(watch);
        existing != directories_.end() && existing->second != directory) {
        return false;
    }
    directories_[watch] = directory;
    watches_[directory] = watch;
    return true;
}

void InotifyDirectoryWatch::remove(const std::string& directory) {
    auto found = watches_.find(directory);
    if (found == watches_.end()) {
        return;
    }
    ::inotify_rm_watch(descriptor_, found->second);
    directories_.erase(found->second);
    watches_.erase(found);
}

DirectoryWatch::Changes InotifyDirectoryWatch::take() {
    Changes changes;
    if (descriptor_ < 0) {
        changes.lost = true;
        return changes;
    }
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    while (true) {
        ssize_t length = ::read(descriptor_, buffer.data(), buffer.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            break;  // EAGAIN: drained
        }
        for (ssize_t at = 0; at < length;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                changes.lost = true;
                continue;
            }
            auto found = directories_.find(event.wd);
            if (found != directories_.end()) {
                changes.directories.insert(found->second);
            }
            if ((event.mask & IN_IGNORED) != 0 && found != directories_.end()) {
                watches_.erase(found->second);
                directories_.erase(found);
            }
        }
    }
    return changes;
}

}  // namespace vek
