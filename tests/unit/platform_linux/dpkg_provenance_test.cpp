/*
 * Checks how an installed file is traced to its Debian package and whether it is still the file
 * the package shipped. The fixture builds a small copy of dpkg's info directory, and record() adds
 * a package to it that owns the test executable. The tests then change the file, the records or
 * the path asked for, and look at the owner, the requirement text and the code description that
 * follow. The last two tests use a default-constructed DpkgProvenance and look at a running
 * process and the system's own shell.
 */
#include "platform/linux/dpkg_provenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "temporary_directory.h"

namespace vek {
namespace {

namespace fs = std::filesystem;

// md5 of "packaged contents\n"
constexpr const char* packagedMd5 = "6f158182eabf9d340b269044b65e94b5";

class DpkgProvenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        info = directory.path() / "info";
        fs::create_directories(info);
        // The directory is resolved rather than the file, because canonical fails on a path that
        // does not exist yet. The same resolved path goes into the package lists and into the
        // queries, which have to agree.
        executable = fs::canonical(directory.path()) / "tool";
        writeFile(executable, "packaged contents\n");
    }

    // The two files spell paths differently: .list has them absolute, .md5sums without the leading
    // slash, hence the substr(1). Other lines stand before the executable's, so a reader that
    // looked only at the first would miss it.
    void record(const std::string& package, const std::string& md5) {
        writeFile(info / (package + ".list"), "/.\n/usr\n" + executable.string() + "\n/usr/share/doc/x\n");
        writeFile(info / (package + ".md5sums"), "0123456789abcdef0123456789abcdef  usr/share/doc/x\n" + md5 +
                                                     "  " + executable.string().substr(1) + "\n");
    }

    TemporaryDirectory directory;
    fs::path info;
    fs::path executable;
};

TEST_F(DpkgProvenanceTest, PackagedUnmodifiedFileHasThePackageRequirement) {
    record("vek-tool:amd64", packagedMd5);
    DpkgProvenance provenance(info.string());
    EXPECT_EQ(provenance.owners(executable.string()), std::vector<std::string>{"vek-tool:amd64"});
    // The owner keeps the architecture suffix from the file name, while the requirement drops it:
    // vek-tool:amd64 becomes vek-tool.
    EXPECT_EQ(provenance.requirement(executable.string()), "package \"vek-tool\"");
    auto code = provenance.staticCode(executable.string());
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->valid);
    EXPECT_FALSE(code->adHoc);
    EXPECT_EQ(code->designatedRequirement, "package \"vek-tool\"");
}

TEST_F(DpkgProvenanceTest, ModifiedUnlistedOrUnrecordedFilesHaveNone) {
    record("vek-tool", packagedMd5);
    DpkgProvenance provenance(info.string());
    // The recorded checksum no longer fits. The file still gets a code description, but one that
    // is not valid and has no requirement; only a path that does not exist gives none at all, as
    // the last check shows.
    writeFile(executable, "replaced contents\n");
    EXPECT_EQ(provenance.requirement(executable.string()), std::nullopt);
    auto code = provenance.staticCode(executable.string());
    ASSERT_TRUE(code);
    EXPECT_FALSE(code->valid);
    EXPECT_FALSE(code->designatedRequirement);

    fs::path other = directory.path() / "other";
    // Same contents and so the same checksum, but no list names this path: matching contents do
    // not make a file packaged.
    writeFile(other, "packaged contents\n");
    EXPECT_EQ(provenance.requirement(other.string()), std::nullopt);

    // The original contents come back first, so the missing .md5sums file is the only reason left
    // for having no requirement.
    writeFile(executable, "packaged contents\n");
    fs::remove(info / "vek-tool.md5sums");
    EXPECT_EQ(provenance.requirement(executable.string()), std::nullopt);
    EXPECT_FALSE(provenance.staticCode((directory.path() / "absent").string()));
}

TEST_F(DpkgProvenanceTest, APathThatIsOnlyAPrefixOfAListedLineIsNotOwned) {
    record("vek-tool", packagedMd5);
    DpkgProvenance provenance(info.string());
    EXPECT_TRUE(provenance.owners(executable.string() + "2").empty());
    EXPECT_TRUE(provenance.owners(executable.string().substr(0, executable.string().size() - 1)).empty());
    EXPECT_TRUE(provenance.owners("relative/path").empty());
    // The list has the executable's line followed by one that begins with /usr, so this text does
    // occur in the file. A plain substring search would find it; only whole lines may match.
    EXPECT_TRUE(provenance.owners(executable.string() + "\n/usr").empty());
}

TEST_F(DpkgProvenanceTest, DesktopEntryIsJudgedByItsExecutable) {
    record("vek-tool", packagedMd5);
    fs::permissions(executable, fs::perms::owner_all);
    fs::path entry = directory.path() / "tool.desktop";
    writeFile(entry, "[Desktop Entry]\nType=Application\nName=Tool\nExec=" + executable.string() + "\n");
    DpkgProvenance provenance(info.string());
    // The entry itself is in no package list, so the requirement can only come from the program
    // its Exec line names.
    EXPECT_EQ(provenance.staticCode(entry.string())->designatedRequirement, "package \"vek-tool\"");
}

TEST_F(DpkgProvenanceTest, InstallingAPackageInvalidatesTheOwnerCache) {
    DpkgProvenance provenance(info.string());
    // Asked before the package exists, so an owner table kept from this call would still give an
    // empty answer at the end.
    EXPECT_TRUE(provenance.owners(executable.string()).empty());
    // Directory times have a coarse granularity on some file systems; make the change visible.
    fs::last_write_time(info, fs::last_write_time(info) - std::chrono::seconds(10));
    record("vek-tool", packagedMd5);
    EXPECT_EQ(provenance.owners(executable.string()), std::vector<std::string>{"vek-tool"});
}

// The team is the source package from dpkg's status file beside the info directory.
TEST_F(DpkgProvenanceTest, ThePublisherIsTheSourcePackageFromDpkgsStatus) {
    writeFile(directory.path() / "status",
              "Package: office-core\nStatus: install ok installed\nArchitecture: amd64\n"
              "Source: office (1:7.4-1)\nDescription: the core\n continued: not a field\n\n"
              "Package: office-common\nArchitecture: all\nSource: office\n\n"
              "Package: vek-tool\nArchitecture: amd64\n\n"
              "Package: last-without-newline\nSource: upstream");
    DpkgProvenance provenance(info.string());
    struct Case {
        const char* package;
        std::optional<std::string> source;
    };
    // The version in brackets is cut from "office (1:7.4-1)", and a package without a Source field
    // is its own source. An architecture suffix must fit the stanza: office-core is amd64, so
    // office-core:arm64 finds nothing. A line that starts with a space continues the field above
    // it, so "continued" is no package.
    const Case cases[] = {
        {"office-core", "office"},           {"office-core:amd64", "office"},
        {"office-common", "office"},         {"vek-tool", "vek-tool"},
        {"vek-tool:amd64", "vek-tool"},      {"last-without-newline", "upstream"},
        {"office-core:arm64", std::nullopt}, {"absent", std::nullopt},
        {"continued", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.package);
        EXPECT_EQ(provenance.sourceOf(test.package), test.source);
    }

    record("vek-tool:amd64", packagedMd5);
    auto code = provenance.staticCode(executable.string());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->teamIdentifier, "source \"vek-tool\"");
    // A modified file has no publisher either.
    writeFile(executable, "replaced contents\n");
    EXPECT_EQ(provenance.staticCode(executable.string())->teamIdentifier, std::nullopt);
}

TEST(DpkgProvenanceProcess, AnUnpackagedProcessHasNoneAndAMissingOneNoCode) {
    DpkgProvenance provenance;
    // The test program is a local build that no package lists, so it has a description that is not
    // valid.
    auto code = provenance.processCode(getpid());
    ASSERT_TRUE(code);
    EXPECT_FALSE(code->valid);
    EXPECT_FALSE(provenance.processCode(0));
    // Far above the largest process id Linux hands out, 4194304, so no process can have it.
    EXPECT_FALSE(provenance.processCode(0x7ffffff0));
}

TEST(DpkgProvenanceSystem, InstalledShellIsPackaged) {
    if (!fs::exists("/var/lib/dpkg/info")) {
        GTEST_SKIP() << "not a Debian system";
    }
    DpkgProvenance provenance;
    auto shell = fs::canonical("/bin/sh").string();  // /usr/bin/dash, listed as /bin/dash
    auto found = provenance.staticCode(shell);
    ASSERT_TRUE(found);
    // Holds where dash provides /bin/sh, as it does on Debian by default.
    EXPECT_EQ(found->designatedRequirement, "package \"dash\"");
    EXPECT_EQ(found->teamIdentifier, "source \"dash\"");
}

}  // namespace
}  // namespace vek
