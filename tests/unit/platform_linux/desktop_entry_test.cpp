/*
 * Writes desktop entries into a temporary directory and checks what readDesktopEntry makes of
 * them. The fixture supplies an applications directory, which serves as the only root, and a
 * program for the entries to name, since an entry whose program is missing is refused. A test
 * usually builds its text with basic(), stores it with entry() and then compares the fields read
 * back, or expects no result. The last two tests need no fixture: they set environment variables
 * and check the list of application directories derived from them.
 */
#include "platform/linux/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temporary_directory.h"

namespace vek {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so entries written by one test are not
// seen by another.
class DesktopEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        applications = directory.path() / "applications";
        fs::create_directories(applications);
        program = directory.path() / "bin" / "fixture-app";
        fs::create_directories(program.parent_path());
        writeFile(program, "#!/bin/sh\nexit 0\n");
        // Replaces the whole mode with 0700, so that the owner may run the file.
        fs::permissions(program, fs::perms::owner_all);
        roots = {applications.string()};
    }

    // The name may hold a subdirectory, as in vendor/tool.desktop, which is created on the way.
    // The name also matters to the result, because the desktop id and the extension check are
    // taken from it.
    fs::path entry(const std::string& name, const std::string& contents) {
        fs::path path = applications / name;
        fs::create_directories(path.parent_path());
        writeFile(path, contents);
        return path;
    }

    // The extra text lands at the end of the [Desktop Entry] group, so it must be whole lines,
    // each ending in a newline. The %U is a field code and does not count as a fixed argument.
    std::string basic(const std::string& extra = "") const {
        return "[Desktop Entry]\nType=Application\nName=Fixture\nExec=" + program.string() + " %U\n" + extra;
    }

    TemporaryDirectory directory;
    fs::path applications;
    fs::path program;
    std::vector<std::string> roots;
};

TEST_F(DesktopEntryTest, ReadsNameIdExecutableAndWindowClass) {
    auto path = entry("org.example.Fixture.desktop", basic("StartupWMClass=FixtureClass\n"));
    auto read = readDesktopEntry(path.string(), roots);
    ASSERT_TRUE(read);
    // Paths come back with links resolved, so the expected side is resolved too; the temporary
    // directory may itself lie behind a link.
    EXPECT_EQ(read->path, fs::canonical(path).string());
    EXPECT_EQ(read->name, "Fixture");
    EXPECT_EQ(read->desktopID, "org.example.Fixture.desktop");
    EXPECT_EQ(read->executablePath, fs::canonical(program).string());
    EXPECT_EQ(read->startupWMClass, "FixtureClass");
}

TEST_F(DesktopEntryTest, SubdirectoryBecomesDashInIdAndOutsideRootsTheFileNameIsTheId) {
    auto nested = entry("vendor/tool.desktop", basic());
    // The id is the path below the root with each slash turned into a dash. It depends on the
    // roots passed in: the same file read with no roots is just tool.desktop.
    EXPECT_EQ(readDesktopEntry(nested.string(), roots)->desktopID, "vendor-tool.desktop");
    EXPECT_EQ(readDesktopEntry(nested.string(), {})->desktopID, "tool.desktop");
}

TEST_F(DesktopEntryTest, TryExecWinsOverExecAndLinksAreResolved) {
    fs::path link = directory.path() / "bin" / "linked-app";
    fs::create_symlink(program, link);
    // Exec names sh, which can be found as well, so a reader that preferred Exec would return a
    // different program. The link has another name than its target, which shows whether it was
    // resolved.
    auto path = entry("a.desktop", "[Desktop Entry]\nType=Application\nName=A\nTryExec=" + link.string() +
                                       "\nExec=sh -c true\n");
    EXPECT_EQ(readDesktopEntry(path.string(), roots)->executablePath, fs::canonical(program).string());
}

TEST_F(DesktopEntryTest, ExecWordIsFoundOnPath) {
    auto path = entry("b.desktop", "[Desktop Entry]\nType=Application\nName=B\nExec=\"sh\" -c true\n");
    auto read = readDesktopEntry(path.string(), roots);
    ASSERT_TRUE(read);
    // The quotes are removed before the search on PATH. Both sides are resolved because /bin/sh is
    // commonly a link to the real shell.
    EXPECT_EQ(read->executablePath, fs::canonical("/bin/sh").string());
}

// The program an Exec line starts: after env's assignments (and the options that cannot change what
// follows), with a note whether anything but field codes follows it.
TEST_F(DesktopEntryTest, TheProgramOfAnExecLineIsFoundPastEnvAndItsFixedArgumentsNoted) {
    std::string bin = program.string();
    // The expected program when the line gives no other one that can be trusted to be found: env
    // itself, with its links resolved.
    std::string envPath = fs::canonical("/usr/bin/env").string();
    struct Case {
        std::string exec;
        std::string executable;
        bool fixedArguments;
    };
    // In the fifth case -u takes DISPLAY as its value, -i stands alone, A=1 is an assignment and
    // -- is passed over, so the fixture program is found and --new-window is its fixed argument.
    // When env itself is the answer, the words after it count as its fixed arguments, so "env A=1"
    // gives true.
    const std::vector<Case> cases = {
        {bin + " %U", bin, false},
        {bin + " %f %i %c", bin, false},
        {bin + " --preferences", bin, true},
        {"env GDK_BACKEND=x11 LANG=C " + bin + " %U", bin, false},
        {"/usr/bin/env -u DISPLAY -i A=1 -- " + bin + " --new-window", bin, true},
        {"env --unset=X " + bin, bin, false},
        {"env -S '" + bin + " -x'", envPath, true},  // env reads the rest its own way: env it is
        {"env A=1", envPath, true},                  // no program after the assignments
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.exec);
        auto path =
            entry("exec.desktop", "[Desktop Entry]\nType=Application\nName=E\nExec=" + test.exec + "\n");
        auto read = readDesktopEntry(path.string(), roots);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->executablePath, test.executable);
        EXPECT_EQ(read->execHasFixedArguments, test.fixedArguments);
    }
}

TEST_F(DesktopEntryTest, LinkToAnEntryIsReadUnderItsResolvedPath) {
    auto real = entry("real.desktop", basic());
    fs::path link = applications / "alias.desktop";
    fs::create_symlink(real, link);
    auto read = readDesktopEntry(link.string(), roots);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->path, fs::canonical(real).string());
    // The id follows the resolved path as well, so an alias and its target are one and the same
    // application.
    EXPECT_EQ(read->desktopID, "real.desktop");
}

TEST_F(DesktopEntryTest, LocalizedNameFollowsTheLanguage) {
    auto path = entry("l.desktop", basic("Name[de]=Vorrichtung\n"));
    // Set before the read, since the language is chosen while the entry is read. The plain
    // Name=Fixture is also in the file and would show if the language were ignored.
    ScopedEnvironment language("LANGUAGE", "de");
    auto read = readDesktopEntry(path.string(), roots);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Vorrichtung");
}

TEST_F(DesktopEntryTest, EntryWithoutNameHasNoName) {
    auto path =
        entry("nameless.desktop", "[Desktop Entry]\nType=Application\nExec=" + program.string() + "\n");
    auto read = readDesktopEntry(path.string(), roots);
    ASSERT_TRUE(read);
    // A missing name does not refuse the entry, unlike a missing Exec, so callers have to check
    // the name before using it.
    EXPECT_FALSE(read->name);
}

// The contents are a std::string because one case holds zero bytes, at which a C string would end.
struct Refused {
    const char* label;
    const char* fileName;
    std::string contents;
};

TEST_F(DesktopEntryTest, WhatIsNotALaunchableApplicationEntryIsSkipped) {
    std::string missing = "/nonexistent/vek/missing-program";
    // The TryExec case has a working Exec, so a failed TryExec must refuse the entry and not fall
    // back. The two cases about the extension, and the hidden one, start from a valid entry, so
    // nothing but the file name or the Hidden key can be the reason.
    const Refused cases[] = {
        {"exec names a missing program", "m.desktop",
         "[Desktop Entry]\nType=Application\nName=M\nExec=" + missing + "\n"},
        {"tryexec names a missing program", "t.desktop",
         "[Desktop Entry]\nType=Application\nName=T\nTryExec=" + missing + "\nExec=" + program.string() +
             "\n"},
        {"no exec at all", "n.desktop", "[Desktop Entry]\nType=Application\nName=N\n"},
        {"exec with an unbalanced quote", "q.desktop",
         "[Desktop Entry]\nType=Application\nName=Q\nExec=\"sh -c\n"},
        {"a link, not an application", "k.desktop", "[Desktop Entry]\nType=Link\nName=K\nURL=https://x\n"},
        {"hidden means deleted", "h.desktop", basic("Hidden=true\n")},
        {"no desktop group", "g.desktop", "[Other]\nType=Application\nExec=/bin/sh\n"},
        {"binary garbage", "x.desktop",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10)},
        {"empty file", "e.desktop", ""},
        {"wrong extension", "w.desktop.txt", basic()},
        {"extension only", ".desktop", basic()},
    };
    for (const auto& refused : cases) {
        auto path = entry(refused.fileName, refused.contents);
        EXPECT_FALSE(readDesktopEntry(path.string(), roots)) << refused.label;
    }
}

TEST_F(DesktopEntryTest, SpecialFilesLoopsAndOversizedFilesAreSkippedWithoutBlocking) {
    fs::path fifo = applications / "fifo.desktop";
    // Nobody opens the other end, so a plain open for reading would wait for a writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::path loopA = applications / "loop-a.desktop";
    fs::path loopB = applications / "loop-b.desktop";
    // The first link is made before its target exists, which symlinks allow; the second closes the
    // loop.
    fs::create_symlink(loopB, loopA);
    fs::create_symlink(loopA, loopB);
    fs::create_directories(applications / "dir.desktop");
    // The comment's value alone is as long as the limit, so the rest of the entry pushes the file
    // over it. Apart from its size the entry is valid.
    auto huge = entry("huge.desktop", basic("Comment=" + std::string(maxDesktopEntryBytes, 'x') + "\n"));
    auto dangling = applications / "dangling.desktop";
    fs::create_symlink(applications / "nowhere.desktop", dangling);

    auto started = std::chrono::steady_clock::now();
    for (const auto& path :
         {fifo, loopA, applications / "dir.desktop", huge, dangling, applications / "absent.desktop"}) {
        EXPECT_FALSE(readDesktopEntry(path.string(), roots)) << path;
    }
    EXPECT_FALSE(readDesktopEntry("", roots));
    // Longer than the 255 bytes Linux file systems commonly allow for a name and the 4096 for a
    // path, so the lookup itself fails.
    EXPECT_FALSE(readDesktopEntry(std::string(5000, 'a') + ".desktop", roots));
    // A FIFO opened for a blocking read would hang forever: the whole table must finish at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(DesktopEntryTest, UnreadableEntryIsSkipped) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their mode";
    }
    auto path = entry("locked.desktop", basic());
    // The entry is valid and its program exists, so the missing read permission is the only reason
    // to skip it.
    fs::permissions(path, fs::perms::none);
    EXPECT_FALSE(readDesktopEntry(path.string(), roots));
}

TEST(XdgApplicationDirectories, UserDirectoryFirstThenEachDataDirectoryOnce) {
    ScopedEnvironment home("XDG_DATA_HOME", "/home/u/.data/");
    // The relative path is dropped, /usr/share/ loses its closing slash before the suffix is
    // added, and the second /opt/share is a duplicate. Three directories remain, counting the
    // user's own.
    ScopedEnvironment dirs("XDG_DATA_DIRS", "/opt/share:relative/ignored:/usr/share/:/opt/share");
    EXPECT_EQ(xdgApplicationDirectories(),
              (std::vector<std::string>{"/home/u/.data/applications", "/opt/share/applications",
                                        "/usr/share/applications"}));
}

TEST(XdgApplicationDirectories, DefaultsApplyWhenUnsetOrRelative) {
    ScopedEnvironment home("HOME", "/home/u");
    // A relative value counts as unset, so the user directory falls back to .local/share under
    // HOME, which is fixed above to keep the result the same for every user. The null below
    // removes XDG_DATA_DIRS, and the two standard directories take its place.
    ScopedEnvironment data("XDG_DATA_HOME", "relative");
    ScopedEnvironment dirs("XDG_DATA_DIRS", nullptr);
    EXPECT_EQ(xdgApplicationDirectories(),
              (std::vector<std::string>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                        "/usr/share/applications"}));
}

}  // namespace
}  // namespace vek
