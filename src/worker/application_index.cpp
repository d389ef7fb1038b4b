/*
 * Keeps the bundles found beneath directory roots in memory, so that a later search reads again
 * only what may have changed. forEach is the way in: under the mutex it collects change notices
 * into dirty_, lets update walk the roots and rescan stale directories, and has flatten build the
 * list that is visited. directories_ holds the last listing of a directory, and generation_ rises
 * when the listings change, which tells flatten whether its list still holds. Without a watch,
 * listings and bundles are read anew for each search.
 */
#include "worker/application_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "worker/text_folding.h"

namespace vek {
namespace {

std::string lowerExtensionOf(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return "";
    }
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Has to give the same text as the file name candidate in InstalledApplication::matches:
// "/apps/Demo.Tool.desktop" gives "Demo.Tool".
std::string stemOf(const std::string& path) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// One number for the whole time stamp, so 2 s and 5 ns give 2000000005. The cast comes first so
// that the product is computed in 64 bits.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// `foldedQuery` must already be folded like the stored candidates; no folding happens here.
bool ApplicationIndex::Entry::matches(std::string_view foldedQuery, bool exact) const {
    return std::any_of(folded.begin(), folded.end(), [&](const std::string& candidate) {
        return exact ? candidate == foldedQuery : candidate.find(foldedQuery) != std::string::npos;
    });
}

// The extension and the watch are fetched once and kept. The watch may be null, which the other
// methods test for.
ApplicationIndex::ApplicationIndex(Workspace& workspace)
    : workspace_(workspace), extension_(workspace.bundleExtension()), watch_(workspace.watchDirectories()) {}

ApplicationIndex::~ApplicationIndex() = default;

std::shared_ptr<const ApplicationIndex::Entry> ApplicationIndex::read(const std::string& path) const {
    auto application = InstalledApplication::read(workspace_, path);
    if (!application) {
        return nullptr;
    }
    auto entry = std::make_shared<Entry>();
    // Filled before the application is moved into the entry below; afterwards these strings would
    // be unspecified.
    entry->folded = {foldedForMatching(application->name), foldedForMatching(stemOf(application->path)),
                     foldedForMatching(application->bundleID.value_or("")),
                     foldedForMatching(application->path)};
    entry->application = std::move(*application);
    return entry;
}

void ApplicationIndex::drop(const std::string& directory) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) {
        return;
    }
    // Taken out first, because erasing the record destroys the list that the recursion still
    // needs.
    auto subdirectories = std::move(found->second.subdirectories);
    if (found->second.watched && watch_) {
        watch_->remove(directory);
    }
    directories_.erase(found);
    dirty_.erase(directory);
    ++generation_;
    for (const auto& subdirectory : subdirectories) {
        drop(subdirectory);
    }
}

// False means the directory is gone, is not a directory or cannot be opened; the old record is
// untouched and update drops it. If `check` throws, the old record and its dirty mark remain too,
// so the next search repeats the work.
bool ApplicationIndex::rescan(const std::string& directory, const std::function<void()>& check) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    Directory next;
    // Watched before it is listed, so that nothing made in between goes unseen.
    next.watched = watch_ && watch_->add(directory);
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(directory.c_str()), ::closedir);
    if (!handle) {
        return false;
    }
    std::vector<std::string> names;
    while (dirent* item = ::readdir(handle.get())) {
        if (item->d_name[0] != '.') {  // hidden, and "." and ".."
            names.emplace_back(item->d_name);
        }
    }
    handle.reset();
    std::sort(names.begin(), names.end());

    const Directory* previous = nullptr;
    if (auto found = directories_.find(directory); found != directories_.end()) {
        previous = &found->second;
    }
    std::size_t reuse = 0;  // both lists are sorted by name: one pass pairs them
    // Without a watch no entry is reused, so the listing always counts as changed and flatten
    // rebuilds its list.
    bool changed = previous == nullptr || !watch_;
    for (auto& name : names) {
        std::string path = directory + "/" + name;
        if (lowerExtensionOf(name) != extension_) {
            struct stat link {};
            // lstat: a link to a directory is not followed, which keeps a link loop finite.
            if (::lstat(path.c_str(), &link) == 0 && S_ISDIR(link.st_mode)) {
                next.subdirectories.push_back(std::move(path));
            }
            continue;
        }
        File file;
        struct stat target {};
        // stat follows a link, so the key describes the target and an edit there is noticed. If it
        // fails, the file keeps the default key.
        if (::stat(path.c_str(), &target) == 0) {
            file.key =
                FileKey{static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino),
                        static_cast<std::int64_t>(target.st_size), nanoseconds(target.st_mtim),
                        nanoseconds(target.st_ctim)};
        }
        const File* old = nullptr;
        if (previous != nullptr && watch_) {
            // With old files a, c and new names b, c: for b the index moves past a and stops at c,
            // so b is read; for c it is still there, and the entry is reused if the keys agree.
            while (reuse < previous->files.size() && previous->files[reuse].name < name) {
                ++reuse;
            }
            if (reuse < previous->files.size() && previous->files[reuse].name == name &&
                previous->files[reuse].key == file.key) {
                old = &previous->files[reuse];
            }
        }
        if (old != nullptr) {
            file.entry = old->entry;
        } else {
            check();
            // A null entry is stored as well, so with a watch an unreadable bundle is not tried
            // again until its key changes.
            file.entry = read(path);
            changed = true;
        }
        file.name = std::move(name);
        next.files.push_back(std::move(file));
    }
    if (previous != nullptr) {
        // New or altered files have already set the flag; the differing count reveals a removal.
        changed = changed || previous->files.size() != next.files.size() ||
                  previous->subdirectories != next.subdirectories;
        for (const auto& subdirectory : previous->subdirectories) {
            if (!std::binary_search(next.subdirectories.begin(), next.subdirectories.end(), subdirectory)) {
                drop(subdirectory);
            }
        }
    }
    directories_[directory] = std::move(next);
    dirty_.erase(directory);
    if (changed) {
        ++generation_;
    }
    return true;
}

void ApplicationIndex::update(const std::string& directory, const std::function<void()>& check) {
    check();
    auto found = directories_.find(directory);
    // An unwatched directory gives no notice of changes, so it is listed on each search; a watched
    // one only when new or marked dirty.
    if (found == directories_.end() || !found->second.watched || dirty_.contains(directory)) {
        if (!rescan(directory, check)) {
            drop(directory);
            return;
        }
        found = directories_.find(directory);
    }
    // A copy, since the recursion inserts and erases records in directories_ while this loop runs.
    auto subdirectories = found->second.subdirectories;
    for (const auto& subdirectory : subdirectories) {
        update(subdirectory, check);
    }
}

void ApplicationIndex::flatten(const std::vector<std::string>& roots) {
    if (roots == flatRoots_ && generation_ == flatGeneration_) {
        return;
    }
    flat_.clear();
    // Shared by all roots, so root order decides: if two roots hold the same identifier, the first
    // root's bundle stays. Within a directory, files come before subdirectories. Bundles without
    // an identifier are not compared here.
    std::unordered_set<std::string> identifiers;
    std::function<void(const std::string&)> walk = [&](const std::string& directory) {
        auto found = directories_.find(directory);
        if (found == directories_.end()) {
            return;
        }
        for (const auto& file : found->second.files) {
            if (!file.entry) {
                continue;
            }
            const auto& id = file.entry->application.bundleID;
            if (id && !identifiers.insert(*id).second) {
                continue;  // an earlier directory's bundle has this identifier
            }
            flat_.push_back(file.entry);
        }
        for (const auto& subdirectory : found->second.subdirectories) {
            walk(subdirectory);
        }
    };
    for (const auto& root : roots) {
        walk(root);
    }
    flatRoots_ = roots;
    flatGeneration_ = generation_;
}

void ApplicationIndex::forEach(const std::vector<std::string>& roots, const std::function<void()>& check,
                               const std::function<void(const Entry&)>& visit) {
    // Held during `check` and `visit` too, so another thread's search waits. A throw from either
    // releases it.
    std::lock_guard lock(mutex_);
    if (watch_) {
        auto changes = watch_->take();
        // When notices were lost, the known directories are all suspect and get listed again;
        // unchanged file keys still spare reading the bundles.
        if (changes.lost) {
            for (const auto& [directory, record] : directories_) {
                dirty_.insert(directory);
            }
        }
        dirty_.insert(changes.directories.begin(), changes.directories.end());
    } else {
        // Nothing tells what changed: every listing and every bundle is read again.
        for (const auto& [directory, record] : directories_) {
            dirty_.insert(directory);
        }
    }
    for (const auto& root : roots) {
        update(root, check);
    }
    // Removes marks for paths without a record, which would otherwise pile up. Known directories
    // outside these roots keep theirs for a later search.
    std::erase_if(dirty_, [&](const std::string& directory) { return !directories_.contains(directory); });
    flatten(roots);
    for (const auto& entry : flat_) {
        check();
        visit(*entry);
    }
}

}  // namespace vek
