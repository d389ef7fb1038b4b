/*
 * Checks how applications are searched, selected, matched and catalogued, using a fake desktop in
 * place of a real one. The fixture writes real files into two application directories and
 * registers a description for a path with the fake workspace, since the search needs both: the
 * directory walk yields paths and the workspace turns a path into a bundle. A test then runs a
 * query or selector and compares the paths, JSON or failure that come back. The latch belongs to
 * the whole test, so once it is cancelled later text searches in that test fail too. Folding,
 * running selectors and catalog snapshots are checked without the fixture.
 */
#include "worker/application_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"
#include "temporary_directory.h"
#include "worker_calls.h"

namespace vek {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::parametersFor;
using testing::runningInfo;

// Fills in the application list alone; the frontmost PID keeps its default because the tests that
// use this helper look only at the list.
ApplicationCatalogSnapshot catalogOf(std::vector<ApplicationInfo> applications) {
    ApplicationCatalogSnapshot catalog;
    catalog.applications = std::move(applications);
    return catalog;
}

// Either part may be missing: without an executable the search skips the bundle, and without a
// name the file name takes its place. The identifier stays unset until the caller assigns it.
BundleDescription describedBundle(std::optional<std::string> executable, std::optional<std::string> name) {
    BundleDescription description;
    description.executablePath = std::move(executable);
    description.displayName = std::move(name);
    return description;
}

// Leaves the bundle identifier unset, so a test that needs one assigns it to the returned value.
RunningApplication runningApplication(std::int32_t pid, std::optional<std::string> name,
                                      ActivationPolicy policy, bool terminated = false) {
    RunningApplication application;
    application.pid = pid;
    application.localizedName = std::move(name);
    application.activationPolicy = policy;
    application.terminated = terminated;
    return application;
}

// Bundles live in real directories (the search walks them) and the fake desktop describes each one.
class ApplicationDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolved up front because search results carry resolved paths; if the temporary
        // directory lay behind a link, the expected strings built from root would not match.
        root = fs::canonical(directory.path());
        user = root / "user";
        system = root / "system";
        fs::create_directories(user);
        fs::create_directories(system);
        // The user directory comes first and so takes precedence, while "system" sorts before
        // "user" in results. The two orders differ on purpose in effect: a test can tell
        // precedence from sorting.
        desktop.workspace.setApplicationDirectories({user.string(), system.string()});
    }

    // Creates missing parent directories, so nested paths work, and returns the path as the string
    // the search is expected to report. Bundles that don't name an executable share the default
    // one.
    std::string bundle(const fs::path& path, const std::string& name, std::optional<std::string> id = {},
                       const std::string& executable = "/usr/bin/app") {
        fs::create_directories(path.parent_path());
        // The file can stay empty: it exists for the directory walk, and the name, identifier and
        // executable come from the description registered below.
        writeFile(path, "");
        auto description = describedBundle(executable, name);
        description.identifier = std::move(id);
        desktop.workspace.addBundle(path.string(), description);
        return path.string();
    }

    // Keeps the order of the results, so comparing with a literal list checks the sorting as well
    // as the contents.
    std::vector<std::string> paths(const std::vector<InstalledApplication>& found) {
        std::vector<std::string> result;
        for (const auto& application : found) {
            result.push_back(application.path);
        }
        return result;
    }

    TemporaryDirectory directory;
    fs::path root;
    fs::path user;
    fs::path system;
    FakeDesktop desktop;
    CancellationLatch latch;
    // Members are initialised in declaration order, so this has to stay below desktop, whose
    // workspace it is given.
    ApplicationDiscovery discovery{desktop.workspace};
};

TEST_F(ApplicationDiscoveryTest, BlankQueriesAreRefusedAndALeadingSpaceTakesPartInMatching) {
    bundle(user / "fixture.desktop", "Fixture");
    bundle(user / "my.desktop", "My Fixture");
    // The last string holds a no-break space and an ideographic space, so blank means Unicode
    // white space and not just the ASCII kind.
    for (const char* blank : {"", "  ", "\t\n", "\u00A0\u3000"}) {
        auto failure = failureOf([&] { discovery.applications(blank, false, 10, latch); });
        EXPECT_EQ(failure, NativeFailure("INVALID_ARGUMENT", "Application query must not be empty")) << blank;
    }
    // The query is not trimmed: folded " fixture" occurs in "My Fixture" but not in "Fixture",
    // which has no space before the word.
    EXPECT_EQ(paths(discovery.applications(" fixture", false, 10, latch)),
              std::vector<std::string>{(user / "my.desktop").string()});
}

TEST_F(ApplicationDiscoveryTest, MoreMatchesThanTheLimitIsAmbiguousAndOtherwiseSortedByPath) {
    auto second = bundle(system / "b" / "editor.desktop", "Editor");
    auto first = bundle(user / "editor.desktop", "Editor Pro");
    bundle(user / "other.desktop", "Viewer");
    // Two names contain "editor" and the limit is 1, so the search fails instead of returning a
    // shortened list.
    auto failure = failureOf([&] { discovery.applications("editor", false, 1, latch); });
    EXPECT_EQ(failure, NativeFailure("AMBIGUOUS_APP",
                                     "Too many matching applications; use a more specific name or path"));
    // A count equal to the limit is accepted: two matches with a limit of 2. The user directory is
    // searched first, yet its bundle comes second because the result is ordered by path.
    auto found = discovery.applications("EDITOR", false, 2, latch);
    EXPECT_EQ(paths(found), (std::vector<std::string>{second, first}));  // "/…/system" < "/…/user"
}

TEST_F(ApplicationDiscoveryTest, EachCandidateMatchesExactlyIgnoringCase) {
    bundle(user / "org.example.Tool.desktop", "Werkzeug Ärger", "org.example.Tool.desktop");
    // With exact set, the query has to equal a whole candidate (name, file name without extension,
    // or identifier); without it, a part of one is enough. "Werkzeug" therefore fails as an exact
    // query, though it begins the display name.
    struct Case {
        const char* query;
        bool exact;
        bool found;
    } cases[] = {
        {"werkzeug ärger", true, true},  // the name, non-ASCII folded
        {"WERKZEUG ÄRGER", true, true},
        {"org.example.tool", true, true},          // the file name without extension
        {"ORG.EXAMPLE.TOOL.DESKTOP", true, true},  // the bundle id, ignoring case
        {"Werkzeug", true, false},
        {"rkzeug ä", false, true},
        {"tool.desk", false, true},
        {"user/org", false, true},  // the path
        {"zzz", false, false},
    };
    for (const auto& c : cases) {
        // A single bundle exists, so a hit gives 1 even when several of its candidates match the
        // query, as "tool.desk" does with both identifier and path.
        EXPECT_EQ(discovery.applications(c.query, c.exact, 5, latch).size(), c.found ? 1u : 0u) << c.query;
    }
}

TEST_F(ApplicationDiscoveryTest, ABundleReachedThroughALinkAndDirectlyIsListedOnceUnderItsResolvedPath) {
    auto real = bundle(system / "real.desktop", "Linked App");
    fs::create_symlink(real, user / "alias.desktop");
    // The limit of 1 makes a duplicate visible: if the link and its target counted separately,
    // this call would fail as ambiguous. The resolved path wins although the link sits in the
    // directory searched first.
    auto found = discovery.applications("linked", false, 1, latch);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, real);
}

TEST_F(ApplicationDiscoveryTest, HiddenEntriesLinkedDirectoriesAndUnreadableBundlesAreSkipped) {
    // Nearly all entries here are named "Secret", so one that is wrongly let through shows up as
    // an extra path in the final comparison.
    bundle(user / ".hidden.desktop", "Secret");
    bundle(user / ".cache" / "inner.desktop", "Secret");
    // Points back at its own parent, so a walk that followed directory links would enter the same
    // tree again and again.
    fs::create_directory_symlink(user, user / "loop");
    fs::create_directory_symlink(user, system / "elsewhere");
    writeFile(user / "notabundle.desktop", "");  // not described by the workspace
    auto withoutExecutable = user / "noexec.desktop";
    writeFile(withoutExecutable, "");
    // Matches by name but has no executable, which is enough to leave it out.
    desktop.workspace.addBundle(withoutExecutable.string(), describedBundle(std::nullopt, "Secret"));
    // Creates both levels as directories, despite their .desktop names. The inner one is described
    // to the workspace and would match by name, yet it must not be listed.
    fs::create_directories(user / "dir.desktop" / "inside.desktop");
    desktop.workspace.addBundle((user / "dir.desktop" / "inside.desktop").string(),
                                describedBundle("/bin/x", "Secret"));
    // Lies four directories below the user directory, so plain nesting must not keep a bundle from
    // being found.
    bundle(user / "deep" / "a" / "b" / "c" / "found.desktop", "Secret");
    EXPECT_EQ(paths(discovery.applications("secret", false, 10, latch)),
              std::vector<std::string>{(user / "deep" / "a" / "b" / "c" / "found.desktop").string()});
}

TEST_F(ApplicationDiscoveryTest, APathQueryNamesOneBundleWhateverTheLimit) {
    auto path = bundle(user / "one.desktop", "One");
    // Also contains "One", so treating the path query as ordinary text about names would risk a
    // second match; the limit of 1 would then turn that into a failure.
    bundle(user / "two.desktop", "One too");
    auto found = discovery.applications(path, false, 1, latch);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "One");
    // A path that leads to no bundle gives an empty result and not a failure. The same holds below
    // for a directory and for an existing file the workspace does not describe.
    EXPECT_TRUE(discovery.applications((user / "missing.desktop").string(), false, 1, latch).empty());
    EXPECT_TRUE(discovery.applications(user.string(), false, 1, latch).empty());
    writeFile(user / "readme.txt", "");
    EXPECT_TRUE(discovery.applications((user / "readme.txt").string(), false, 1, latch).empty());
}

TEST_F(ApplicationDiscoveryTest, AnIdentifierKnownOnlyToTheWorkspaceIsFoundThroughItsLookup) {
    // Sits beside the two application directories and not inside them, so the directory walk
    // cannot reach it.
    fs::path elsewhere = root / "elsewhere";
    auto path = bundle(elsewhere / "hidden-away.desktop", "Away", "org.example.Away.desktop");
    auto found = discovery.applications("org.example.Away.desktop", true, 1, latch);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, path);
    // With roots given that hold a match, the lookup is not consulted.
    bundle(user / "x.desktop", "org.example.Away.desktop");
    // This bundle matches through its display name and has no identifier. With a limit of 1,
    // adding the lookup's bundle as well would fail as ambiguous.
    EXPECT_EQ(paths(discovery.applications("org.example.Away.desktop", true, 1, latch)),
              std::vector<std::string>{(user / "x.desktop").string()});
}

TEST_F(ApplicationDiscoveryTest, ACancelledLatchStopsTheSearchButNotAPathQuery) {
    auto path = bundle(user / "a.desktop", "A");
    latch.cancel();
    EXPECT_EQ(failureOf([&] { discovery.applications("a", false, 10, latch); }),
              NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));
    // Uses the latch that is still cancelled from above: naming a path needs no walk that could be
    // interrupted.
    EXPECT_EQ(discovery.applications(path, false, 10, latch).size(), 1u);
}

TEST_F(ApplicationDiscoveryTest, ReadNamesFallBackToTheFileNameAndResolveTheExecutable) {
    fs::path executable = root / "bin" / "real";
    fs::create_directories(executable.parent_path());
    writeFile(executable, "");
    fs::create_symlink(executable, root / "bin" / "link");
    auto path = user / "Fallback.Name.desktop";
    // The name has two dots, which shows that only the last extension is removed for the fallback:
    // "Fallback.Name.desktop" becomes "Fallback.Name".
    writeFile(path, "");
    desktop.workspace.addBundle(path.string(),
                                describedBundle((root / "bin" / "link").string(), std::nullopt));
    auto read = InstalledApplication::read(desktop.workspace, path.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Fallback.Name");
    // The description names the link, but the stored path is its target, so comparisons with a
    // running process's executable use the real file.
    EXPECT_EQ(read->executablePath, executable.string());
    // The identifier has no such fallback and stays empty when the description gives none.
    EXPECT_FALSE(read->bundleID);
    EXPECT_FALSE(InstalledApplication::read(desktop.workspace, (user / "Fallback.Name.DESKTOPX").string()));
}

TEST_F(ApplicationDiscoveryTest, JsonMarksTheRunningCopyAndOmitsThePidOfAStoppedOne) {
    InstalledApplication application{"/apps/x.desktop", "/usr/bin/x", "X", std::nullopt};
    // The second entry shares name and executable with the application and the first shares
    // neither, so the result must carry pid 8 and not simply the first one.
    std::vector<ApplicationInfo> catalog{runningInfo(7, "Y", "/usr/bin/y"),
                                         runningInfo(8, "X", "/usr/bin/x")};
    // Comparing the whole object also catches extra keys. With no bundle identifier, the path
    // serves as the id.
    EXPECT_EQ(application.json(catalog), JSONValue(JSONValue::Object{{"id", "/apps/x.desktop"},
                                                                     {"displayName", "X"},
                                                                     {"path", "/apps/x.desktop"},
                                                                     {"isRunning", true},
                                                                     {"pid", 8}}));
    application.bundleID = "x.desktop";
    auto stopped = application.json({});
    EXPECT_EQ(stopped["id"], JSONValue("x.desktop"));
    EXPECT_EQ(stopped["isRunning"], JSONValue(false));
    // The key itself must be absent; a null pid would still be counted here.
    EXPECT_EQ(stopped.object()->count("pid"), 0u);
}

TEST_F(ApplicationDiscoveryTest, FindAppsChecksItsParametersAndDescribesAgainstTheCatalog) {
    // The executable equals the one of catalog entry 42 below, so the installed bundle can be
    // recognised as running.
    bundle(user / "calc.desktop", "Calculator", "calc.desktop", "/usr/bin/calc");
    auto catalog = catalogOf({runningInfo(42, "Calculator", "/usr/bin/calc")});
    auto result = discovery.findApps(parametersFor("findApps", R"({"query":"calc","maxAppMatches":3})"),
                                     &catalog, latch);
    ASSERT_EQ(result.array()->size(), 1u);
    EXPECT_EQ((*result.array())[0]["pid"], JSONValue(42));
    EXPECT_EQ((*result.array())[0]["id"], JSONValue("calc.desktop"));
    EXPECT_EQ(failureOf([&] {
                  discovery.findApps(parametersFor("findApps", R"({"query":"calc","maxAppMatches":1001})"),
                                     &catalog, latch);
              }).code(),
              "INVALID_ARGUMENT");
    // A missing catalog is accepted, and finding nothing gives an empty array instead of a
    // failure.
    EXPECT_EQ(discovery.findApps(parametersFor("findApps", R"({"query":"nothing","maxAppMatches":1})"),
                                 nullptr, latch),
              JSONValue(JSONValue::Array{}));
}

// Full case folding and canonical equivalence, not per-character lower-casing; bytes that are not UTF-8
// match only themselves.
TEST(CaseFolding, FullFoldingCanonicalEquivalenceAndInvalidBytes) {
    struct Case {
        const char* text;
        const char* query;
        bool equal;
        bool contains;
    };
    // Folding can change the length of a text: "Straße Karte" folds to "strasse karte", which
    // contains "strasse" but is longer, so the row expects containment without equality. In UTF-8
    // "é" is the bytes C3 A9, and a search by raw bytes would wrongly find the lone C3 in it.
    const Case cases[] = {
        {"Σίσυφος", "ΣΊΣΥΦΟΣ", true, true},  // final sigma, accented capital
        {"Straße Karte", "STRASSE", false, true},
        {"Café", "cafe\u0301", true, true},  // precomposed against decomposed
        {"ǅemal", "ǆEMAL", true, true},      // title-case digraph
        {"Café", "\xC3", false, false},      // a lone lead byte is no part of "é"
        {"bad\xC3name", "BAD\xC3", false, true},
        {"Editor", "edit", false, true},
        {"Editor", "Editors", false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.text) + " / " + test.query);
        EXPECT_EQ(equalIgnoringCase(test.text, test.query), test.equal);
        EXPECT_EQ(containsIgnoringCase(test.text, test.query), test.contains);
    }
}

TEST_F(ApplicationDiscoveryTest, AFoldedQueryFindsTheEntryByFullCaseFolding) {
    bundle(user / "sisyphus.desktop", "Σίσυφος", "org.example.Sisyphus.desktop");
    EXPECT_EQ(paths(discovery.applications("ΣΊΣΥΦΟΣ", true, 10, latch)),
              std::vector<std::string>{(user / "sisyphus.desktop").string()});
    // The folded name is "σίσυφοσ", where the final sigma has become an ordinary one, and the
    // query folds to its last five letters, "συφοσ". The file name and identifier are in Latin
    // letters and cannot match.
    EXPECT_EQ(discovery.applications("ΣΥΦΟΣ", false, 10, latch).size(), 1u);
}

// The XDG rule: the first directory that has a bundle with an identifier hides the later ones.
TEST_F(ApplicationDiscoveryTest, AnEarlierDirectoryHidesABundleWithTheSameIdentifier) {
    // Created before the user's copy, so the order of creation cannot be what decides which of the
    // two is kept.
    bundle(system / "editor.desktop", "System Editor", "org.example.Editor.desktop");
    bundle(system / "viewer.desktop", "Editor Viewer", "org.example.Viewer.desktop");
    bundle(user / "editor.desktop", "User Editor", "org.example.Editor.desktop");
    // "System Editor" would match by name as well but is hidden by the identifier it shares. The
    // viewer has its own identifier and stays, although it comes from the later directory.
    EXPECT_EQ(
        paths(discovery.applications("editor", false, 10, latch)),
        (std::vector<std::string>{(system / "viewer.desktop").string(), (user / "editor.desktop").string()}));
    // Resolving needs a single match, so the hidden copy must not count here either.
    auto installed = discovery.resolveInstalled(
        parametersFor("getApp", R"({"selector":"org.example.Editor.desktop"})"), nullptr, latch);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->name, "User Editor");
}

TEST(RunningSelector, OnlyRegularNamedApplicationsMatchByNameIdPidOrPath) {
    TemporaryDirectory directory;
    auto real = fs::canonical(directory.path()) / "real.desktop";
    writeFile(real, "");
    fs::create_symlink(real, directory.path() / "link.desktop");
    ApplicationInfo app = runningInfo(321, "Gedit", "/usr/bin/gedit");
    app.bundleID = "org.gnome.Gedit.desktop";
    app.path = real.string();
    // Selectors that are absolute paths are resolved before comparing, so the link and the "/./"
    // spelling both reach real.desktop. A bare file name is not taken as a path, "0321" is not how
    // 321 is written, and part of a name is not enough.
    struct Case {
        std::string selector;
        bool matches;
    } cases[] = {
        {"gEDIT", true},
        {"org.gnome.Gedit.desktop", true},
        {"org.gnome.gedit.desktop", false},  // bundle ids compare exactly
        {"321", true},
        {"0321", false},
        {(directory.path() / "link.desktop").string(), true},
        {directory.path().string() + "/./real.desktop", true},
        {"real.desktop", false},
        {"Ged", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesRunningSelector(app, c.selector), c.matches) << c.selector;
    }
    // PID 321 matched in the table above, so the cleared flag alone explains the refusal here, and
    // the missing name alone explains the next one.
    auto background = app;
    background.regular = false;
    EXPECT_FALSE(matchesRunningSelector(background, "321"));
    auto unnamed = app;
    unnamed.name.reset();
    EXPECT_FALSE(matchesRunningSelector(unnamed, "321"));
}

TEST_F(ApplicationDiscoveryTest, ResolvingForGetAppSkipsRunningMatchesAndPidsButSearchesLongDigitStrings) {
    bundle(user / "12345.desktop", "12345");
    bundle(user / "99999999999.desktop", "99999999999");
    bundle(user / "editor.desktop", "Editor");
    auto catalog = catalogOf({runningInfo(5, "Editor", "/usr/bin/app")});
    // Null means there is nothing to select from the installed bundles: the catalog already has a
    // running "Editor".
    EXPECT_EQ(
        discovery.resolveInstalled(parametersFor("getApp", R"({"selector":"editor"})"), &catalog, latch),
        nullptr);
    // A selector that reads as a PID is not searched for, even though a bundle with exactly this
    // name is installed.
    EXPECT_EQ(discovery.resolveInstalled(parametersFor("getApp", R"({"selector":"12345"})"), &catalog, latch),
              nullptr);
    EXPECT_EQ(discovery.resolveInstalled(parametersFor("getApp", R"({"selector":"-7"})"), &catalog, latch),
              nullptr);
    // Eleven digits exceed the largest 32-bit PID, 2147483647, so the selector is treated as a
    // name.
    auto found =
        discovery.resolveInstalled(parametersFor("getApp", R"({"selector":"99999999999"})"), &catalog, latch);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "99999999999");
    // The same selector that gave null above finds the bundle once there is no catalog with a
    // running match.
    auto editor =
        discovery.resolveInstalled(parametersFor("getApp", R"({"selector":"editor"})"), nullptr, latch);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->path, (user / "editor.desktop").string());
}

TEST_F(ApplicationDiscoveryTest, TwoInstalledCopiesOfOneNameAreAmbiguousForGetApp) {
    // Neither copy has an identifier, so the earlier directory does not hide the later one and
    // both match the name.
    bundle(user / "a" / "twin.desktop", "Twin");
    bundle(system / "twin.desktop", "Twin");
    EXPECT_EQ(failureOf([&] {
                  discovery.resolveInstalled(parametersFor("getApp", R"({"selector":"twin"})"), nullptr,
                                             latch);
              }).code(),
              "AMBIGUOUS_APP");
}

TEST(ApplicationCatalog, DropsTerminatedApplicationsKeepsOrderAndTakesTheFrontmost) {
    FakeDesktop desktop;
    desktop.workspace.addRunningApplication(runningApplication(3, "Three", ActivationPolicy::regular));
    desktop.workspace.addRunningApplication(runningApplication(4, "Gone", ActivationPolicy::regular, true));
    // A background agent without a name stays in the catalog and is marked as not regular; leaving
    // it out is up to whoever matches selectors.
    auto agent = runningApplication(1, std::nullopt, ActivationPolicy::accessory);
    agent.bundleIdentifier = "agent.desktop";
    desktop.workspace.addRunningApplication(agent);
    desktop.workspace.setFrontmostApplication(3);
    auto catalog = ApplicationCatalog::snapshot(desktop.workspace);
    ASSERT_EQ(catalog.applications.size(), 2u);
    // PID 3 was added before PID 1, so the snapshot follows the workspace's order and not the
    // numbers.
    EXPECT_EQ(catalog.applications[0].pid, 3);
    EXPECT_TRUE(catalog.applications[0].regular);
    EXPECT_EQ(catalog.applications[1].bundleID, "agent.desktop");
    EXPECT_FALSE(catalog.applications[1].regular);
    EXPECT_EQ(catalog.frontmostPID, 3);
    EXPECT_EQ(catalog.application(1)->bundleID, "agent.desktop");
    // A terminated application cannot be found by its PID either.
    EXPECT_FALSE(catalog.application(4));

    FakeDesktop empty;
    empty.workspace.setFrontmostApplication(std::nullopt);
    auto none = ApplicationCatalog::snapshot(empty.workspace);
    EXPECT_TRUE(none.applications.empty());
    EXPECT_FALSE(none.frontmostPID);
}

}  // namespace
}  // namespace vek
