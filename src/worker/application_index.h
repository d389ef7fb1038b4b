#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/workspace.h"
#include "worker/application_discovery.h"

namespace vek {

// The installed applications under the application directories, each bundle read once and kept until
// its directory changes. With the workspace's directory watch a search costs the matching alone; a
// changed directory is listed again and only its new or changed bundles (by device, inode, size and
// times) are read. Without a watch every search lists and reads everything again, as a plain walk would.
//
// Precedence: roots are searched in order, and a bundle whose identifier an earlier bundle (an earlier
// root: the user's directory before the system's) already has is hidden, as the XDG rules do for desktop
// ids. Links to directories are not followed; hidden files and directories are skipped.
//
// Thread-safe: one lock around each search, so one index serves every connection.
class ApplicationIndex {
public:
    explicit ApplicationIndex(Workspace& workspace);
    ~ApplicationIndex();
    ApplicationIndex(const ApplicationIndex&) = delete;
    ApplicationIndex& operator=(const ApplicationIndex&) = delete;

    struct Entry {
        InstalledApplication application;
        // foldedForMatching of the candidates in their matching order: name, the bundle's file name
        // without extension, bundle id ("" when none), path.
        std::array<std::string, 4> folded;

        bool matches(std::string_view foldedQuery, bool exact) const;
    };

    // Brings the index up to date for `roots`, then calls `visit` for each visible application in
    // precedence order. `check` runs before each root, each directory listed and each entry visited, and
    // throws to stop (cancellation); `visit` may throw too. What was read before a stop is kept.
    void forEach(const std::vector<std::string>& roots, const std::function<void()>& check,
                 const std::function<void(const Entry&)>& visit);

private:
    struct FileKey {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modified = 0, changed = 0;
        friend bool operator==(const FileKey&, const FileKey&) = default;
    };
    struct File {
        std::string name;
        FileKey key;
        std::shared_ptr<const Entry> entry;  // null: not an application bundle
    };
    struct Directory {
        std::vector<File> files;                  // bundles by name
        std::vector<std::string> subdirectories;  // full paths, by name
        bool watched = false;
    };

    void update(const std::string& directory, const std::function<void()>& check);
    bool rescan(const std::string& directory, const std::function<void()>& check);
    void drop(const std::string& directory);
    void flatten(const std::vector<std::string>& roots);
    std::shared_ptr<const Entry> read(const std::string& path) const;

    Workspace& workspace_;
    std::string extension_;
    std::mutex mutex_;
    std::unique_ptr<DirectoryWatch> watch_;
    std::map<std::string, Directory> directories_;
    std::set<std::string> dirty_;   // changed since they were last listed
    std::uint64_t generation_ = 0;  // moves with every change of a listing or a bundle
    // The visible applications of the last search, in precedence order.
    std::vector<std::shared_ptr<const Entry>> flat_;
    std::vector<std::string> flatRoots_;
    std::uint64_t flatGeneration_ = ~std::uint64_t{0};
};

}  // namespace vek
