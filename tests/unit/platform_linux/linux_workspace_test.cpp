/*
 * Exercises a workspace that finds, reads, launches and reports applications described by desktop
 * entries. The fixture builds a throwaway data directory and a small program, and the tests point
 * XDG variables at that directory before they build a workspace over the offline desktop. Two
 * tests start real processes and follow them until they are killed, so they poll with a deadline
 * instead of expecting an immediate change.
 */
#include "platform/linux/linux_workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "offline_linux_desktop.h"
#include "protocol/native_failure.h"
#include "temporary_directory.h"

namespace vek {
namespace {

namespace fs = std::filesystem;

// No display and no buses: the workspace must answer from the file system and /proc alone.
class LinuxWorkspaceTest : public ::testing::Test, protected testing::OfflineLinuxDesktop {
protected:
    // Paths are made canonical because the tests compare them as strings, and a temporary
    // directory reached through a link would otherwise have two spellings. The script replaces
    // itself with sleep, so its pid stays the same and a forgotten process ends by itself after 30
    // seconds.
    void SetUp() override {
        data = fs::canonical(directory.path()) / "data";
        applications = data / "applications";
        fs::create_directories(applications);
        program = fs::canonical(directory.path()) / "program";
        writeFile(program, "#!/bin/sh\nexec sleep 30\n");
        fs::permissions(program, fs::perms::owner_all);
    }

    // The relative path may name subdirectories, which are created as needed. Exec is the bare
    // absolute program path with no arguments or field codes.
    fs::path entry(const std::string& relative, const std::string& name) {
        fs::path path = applications / relative;
        fs::create_directories(path.parent_path());
        writeFile(path,
                  "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program.string() + "\n");
        return path;
    }

    TemporaryDirectory directory;
    fs::path data;
    fs::path applications;
    fs::path program;
};

// The id is the path below the applications directory with each slash turned into a dash:
// vendor/tool.desktop becomes vendor-tool.desktop.
TEST_F(LinuxWorkspaceTest, BundlesAreDesktopEntriesNamedByTheirDesktopFileId) {
    ScopedEnvironment home("XDG_DATA_HOME", data.c_str());
    // Pointing the system directories at a path that does not exist keeps entries installed on the
    // machine out of the result. The directory is still listed below, so the list is not filtered
    // by existence.
    ScopedEnvironment dirs("XDG_DATA_DIRS", "/nonexistent/vek");
    LinuxWorkspace workspace(windows, display, bus);
    EXPECT_EQ(workspace.bundleExtension(), "desktop");
    EXPECT_EQ(workspace.applicationDirectories(),
              (std::vector<std::string>{applications.string(), "/nonexistent/vek/applications"}));
    // Written after the workspace was built, so the entry must be read on demand and not from a
    // snapshot taken at construction.
    auto path = entry("vendor/tool.desktop", "Tool");
    auto bundle = workspace.readBundle(path.string());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier, "vendor-tool.desktop");
    EXPECT_EQ(bundle->displayName, "Tool");
    EXPECT_EQ(bundle->executablePath, program.string());
    EXPECT_FALSE(workspace.readBundle((applications / "absent.desktop").string()));
}

TEST_F(LinuxWorkspaceTest, IdentifierLookupFollowsSubdirectoriesAndRefusesPathsOutOfTheRoots) {
    ScopedEnvironment home("XDG_DATA_HOME", data.c_str());
    ScopedEnvironment dirs("XDG_DATA_DIRS", "/nonexistent/vek");
    LinuxWorkspace workspace(windows, display, bus);
    auto nested = entry("vendor/sub/tool.desktop", "Tool");
    auto plain = entry("plain.desktop", "Plain");
    writeFile(directory.path() / "outside.desktop",
              "[Desktop Entry]\nType=Application\nName=O\nExec=/bin/sh\n");
    // A dash in an id can stand for a directory separator, so the lookup has to try
    // subdirectories: vendor-sub-tool.desktop leads to vendor/sub/tool.desktop.
    EXPECT_EQ(workspace.applicationPathForIdentifier("vendor-sub-tool.desktop"), nested.string());
    EXPECT_EQ(workspace.applicationPathForIdentifier("plain.desktop"), plain.string());
    // The relative path vendor/sub/tool.desktop names a file that exists, yet it is refused
    // because an id holds no slashes. "plain" lacks the suffix, and missing.desktop is well formed
    // but matches nothing.
    for (const char* refused :
         {"", "plain", "../outside.desktop", "..desktop", "vendor/sub/tool.desktop", "missing.desktop"}) {
        EXPECT_FALSE(workspace.applicationPathForIdentifier(refused)) << refused;
    }
}

TEST_F(LinuxWorkspaceTest, ScanSkipsHiddenFilesDoesNotFollowDirectoryLinksAndShadowsRepeatedIds) {
    entry("a.desktop", "A");
    entry("vendor/b.desktop", "B");
    entry(".hidden/c.desktop", "C");
    entry(".d.desktop", "D");
    // The link points back at its own parent. Following it would find the same entries again under
    // ids such as loop-a.desktop, and without a depth limit would not end.
    fs::create_directory_symlink(applications, applications / "loop");
    fs::path system = data / "system" / "applications";
    fs::create_directories(system);
    // Same id as the first root's a.desktop but another name, so the result shows which of the two
    // won: the earlier root.
    writeFile(system / "a.desktop", "[Desktop Entry]\nType=Application\nName=Other A\nExec=/bin/sh\n");

    auto found = scanDesktopEntries({applications.string(), system.string()});
    std::vector<std::string> names;
    for (const auto& item : found) {
        names.push_back(item.name.value_or("?"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    // The root holds two visible entries, A and B, yet with these arguments the scan returns just
    // one.
    EXPECT_EQ(scanDesktopEntries({applications.string()}, nullptr, 8, 1).size(), 1u);
}

TEST_F(LinuxWorkspaceTest, LaunchIsDetachedWithoutTheHelpersStreamsAndIsNamedByItsEntry) {
    ScopedEnvironment home("XDG_DATA_HOME", data.c_str());
    LinuxWorkspace workspace(windows, display, bus);
    auto path = entry("sleeper.desktop", "Sleeper");
    auto pid = workspace.launchApplication(path.string());
    ASSERT_TRUE(pid);
    // This must stop the test: kill below would take 0 or a negative pid as a whole group of
    // processes.
    ASSERT_GT(*pid, 0);

    EXPECT_EQ(getsid(*pid), *pid);  // a session of its own
    // Not our child: the intermediate process was reaped, so nothing is left to wait for here.
    EXPECT_EQ(waitpid(*pid, nullptr, WNOHANG), -1);
    // The links under /proc show what each standard stream is open on. With the error code
    // overload a vanished process gives an empty path and a failed expectation, not an exception.
    for (int stream = 0; stream <= 2; ++stream) {
        std::error_code error;
        auto target =
            fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(stream), error);
        EXPECT_EQ(target, "/dev/null") << stream;
    }
    // The executable link of a running script names the shell, and after the exec it names sleep,
    // so that link alone cannot lead back to this entry. The launch itself has to be what ties the
    // pid to sleeper.desktop.
    auto running = workspace.runningApplication(*pid);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->terminated);
    EXPECT_FALSE(running->finishedLaunching);  // no window, no accessibility bus
    EXPECT_EQ(running->bundlePath, path.string());
    EXPECT_EQ(running->bundleIdentifier, "sleeper.desktop");
    EXPECT_EQ(running->localizedName, "Sleeper");
    EXPECT_EQ(running->activationPolicy, ActivationPolicy::prohibited);

    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    // Death after SIGKILL is not immediate, and another process has to reap this one. Until then
    // it may remain as a zombie, so both no answer and a terminated one count as gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<RunningApplication> after;
    do {
        after = workspace.runningApplication(*pid);
        if (!after || after->terminated) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(!after || after->terminated);
}

// A process named by its executable takes the entry that starts the program as itself, not the one for
// a mode of it that happens to sort first ("mousepad --preferences" before "mousepad %U").
TEST_F(LinuxWorkspaceTest, ARunningProgramIsNamedByTheEntryWithoutFixedArguments) {
    ScopedEnvironment home("XDG_DATA_HOME", data.c_str());
    ScopedEnvironment dirs("XDG_DATA_DIRS", "/nonexistent/vek");
    // A real binary is copied because a script's executable link would name its interpreter. The
    // private copy also has a path that no installed entry can mention.
    fs::path sleeper = fs::canonical(directory.path()) / "vek-sleeper";
    fs::copy_file(fs::canonical("/bin/sleep"), sleeper);
    writeFile(applications / "a-settings.desktop",
              "[Desktop Entry]\nType=Application\nName=Sleeper Settings\nExec=" + sleeper.string() +
                  " --preferences\n");
    // The match has to look past the env prefix and its assignment and must not count %U as a
    // fixed argument. What remains is the program alone, which beats the --preferences entry that
    // sorts first.
    writeFile(applications / "b.desktop",
              "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=env A=1 " + sleeper.string() + " %U\n");
    pid_t child = fork();
    if (child == 0) {
        execl(sleeper.c_str(), sleeper.c_str(), "30", static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit leaves without running the exit handlers copied
        // from the test process.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    LinuxWorkspace workspace(windows, display, bus);
    std::optional<RunningApplication> running;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {  // until the child has exec'd
        running = workspace.runningApplication(child);
        // Until the exec the child is still a copy of the test binary, which neither entry names,
        // so an answer without an identifier means wait longer.
        if (running && running->bundleIdentifier) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    // Killed and reaped before the assertions, since a failed ASSERT returns at once and would
    // leave the child behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->bundleIdentifier, "b.desktop");
    EXPECT_EQ(running->localizedName, "Sleeper");
}

TEST_F(LinuxWorkspaceTest, LaunchOfAnUnreadableOrUnlaunchableEntryFailsWithADescription) {
    LinuxWorkspace workspace(windows, display, bus);
    fs::path bad = applications / "bad.desktop";
    writeFile(bad, "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
    // Two different failures: a file that does not exist, and one that can be read but is a link
    // with nothing to execute.
    for (const auto& path : {applications / "missing.desktop", bad}) {
        try {
            workspace.launchApplication(path.string());
            ADD_FAILURE() << path;
        } catch (const NativeFailure& failure) {
            EXPECT_EQ(failure.code(), "NATIVE_ERROR");
            // The message has to contain the path, so that whoever reads it can tell which entry
            // failed.
            EXPECT_NE(failure.message().find(path.string()), std::string::npos);
        }
    }
}

TEST_F(LinuxWorkspaceTest, WithoutADisplayNothingRunsVisiblyAndTheCurrentProcessIsStillFound) {
    LinuxWorkspace workspace(windows, display, bus);
    EXPECT_TRUE(workspace.runningApplications().empty());
    EXPECT_FALSE(workspace.frontmostApplicationPID());
    // The test process has no window, so it is absent from the list above, but a lookup by pid
    // still finds it through /proc.
    EXPECT_TRUE(workspace.runningApplication(getpid()));
    EXPECT_FALSE(workspace.runningApplication(0));
    EXPECT_FALSE(workspace.runningApplication(-1));
}

}  // namespace
}  // namespace vek
