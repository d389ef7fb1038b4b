// The application index over real desktop entries and the Linux workspace's inotify watch: what changes
// on disk is seen by the next search, and nothing else is read again.
#include "worker/application_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "offline_linux_desktop.h"
#include "platform/linux/linux_workspace.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"
#include "temporary_directory.h"
#include "worker/application_discovery.h"

namespace vek {
namespace {

namespace fs = std::filesystem;

// The fixture points the XDG data variables at a temporary tree, so searches see the entries a
// test writes. Its members are built in declaration order: the directory first, then the
// environment that names it, and after those the workspace, index and discovery. Moving the
// environment below the workspace would let the later members be constructed under the machine's
// own settings.
class ApplicationIndexTest : public ::testing::Test, protected testing::OfflineLinuxDesktop {
protected:
    void SetUp() override {
        // The resolved form of the path is kept because a test compares a found path with one
        // built from here as plain text; a symbolic link in the temporary directory's path would
        // make the two differ.
        root = fs::canonical(directory.path());
        user = root / "user" / "applications";
        system = root / "system" / "applications";
        fs::create_directories(user);
        fs::create_directories(system);
    }

    void entry(const fs::path& path, const std::string& name) {
        // Missing parents are made here, so the same helper can add an entry in a new subdirectory
        // or bring back a removed root.
        fs::create_directories(path.parent_path());
        writeFile(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true %U\n");
    }

    // name -> path of every entry a search for `query` finds
    std::map<std::string, std::string> search(const std::string& query) {
        // Keyed by name, so the sizes the tests check count distinct names; of two results with
        // one name the later path stays.
        std::map<std::string, std::string> result;
        for (const auto& application : discovery.applications(query, false, 1000, latch)) {
            result[application.name] = application.path;
        }
        return result;
    }

    TemporaryDirectory directory;
    fs::path root;
    fs::path user;
    fs::path system;
    // The path is worked out again instead of using root, which is still empty while members are
    // initialised: SetUp runs after construction.
    ScopedEnvironment home{"XDG_DATA_HOME", (fs::canonical(directory.path()) / "user").c_str()};
    ScopedEnvironment dirs{"XDG_DATA_DIRS", (fs::canonical(directory.path()) / "system").c_str()};
    LinuxWorkspace workspace{windows, display, bus};
    std::shared_ptr<ApplicationIndex> index = std::make_shared<ApplicationIndex>(workspace);
    ApplicationDiscovery discovery{workspace, index};
    CancellationLatch latch;
};

TEST_F(ApplicationIndexTest, AnEntryAddedChangedOrRemovedIsSeenByTheNextSearch) {
    entry(user / "one.desktop", "Indexed One");
    entry(system / "two.desktop", "Indexed Two");
    EXPECT_EQ(search("indexed").size(), 2u);

    entry(system / "vendor" / "three.desktop", "Indexed Three");  // a new subdirectory
    entry(user / "four.desktop", "Indexed Four");
    EXPECT_EQ(search("indexed").size(), 4u);

    // Rewritten in place: the directory's own time need not move.
    entry(system / "two.desktop", "Renamed Two");
    auto found = search("indexed");
    // One, Three and Four are left, since the rewritten entry no longer matches the query.
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(search("renamed two").size(), 1u);

    fs::remove(user / "one.desktop");
    fs::remove_all(system / "vendor");
    found = search("indexed");
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.contains("Indexed Four"));

    // A root that appears later is searched from then on.
    fs::remove_all(user);
    // Four was the last match; the system root now holds just Renamed Two.
    EXPECT_EQ(search("indexed").size(), 0u);
    entry(user / "five.desktop", "Indexed Five");
    EXPECT_EQ(search("indexed").size(), 1u);
}

TEST_F(ApplicationIndexTest, AUserEntryHidesTheSystemEntryWithTheSameDesktopId) {
    entry(system / "org.example.Editor.desktop", "System Editor");
    entry(system / "org.example.Other.desktop", "Other Editor");
    EXPECT_EQ(search("editor").size(), 2u);
    // Added after a search has returned the system entry, so the hiding must also work on results
    // found before.
    entry(user / "org.example.Editor.desktop", "User Editor");
    auto found = search("editor");
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found["User Editor"], (user / "org.example.Editor.desktop").string());
    EXPECT_FALSE(found.contains("System Editor"));

    // getApp by that id: one application, not two.
    auto request = RequestParameters(NativeRequest::parse(
        R"({"id":"1","method":"getApp","params":{"selector":"org.example.Editor.desktop"}})"));
    auto installed = discovery.resolveInstalled(request, nullptr, latch);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->name, "User Editor");
}

TEST_F(ApplicationIndexTest, ACancelledSearchStopsAndTheNextOneCompletes) {
    for (int i = 0; i < 20; ++i) {
        entry(system / ("app" + std::to_string(i) + ".desktop"), "Indexed " + std::to_string(i));
    }
    latch.cancel();
    // The lambda turns the failure into its code; a search that completes gives an empty string,
    // which fails the comparison.
    EXPECT_EQ(
        [&] {
            try {
                search("indexed");
            } catch (const NativeFailure& failure) {
                return failure.code();
            }
            return std::string();
        }(),
        "NATIVE_CANCELLED");
    // The fixture's latch stays cancelled, so the second search goes to discovery directly with
    // its own latch.
    CancellationLatch fresh;
    EXPECT_EQ(discovery.applications("indexed", false, 1000, fresh).size(), 20u);
}

}  // namespace
}  // namespace vek
