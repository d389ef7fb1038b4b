/*
 * Follows an application from selection to a verified launch: getApp hands out a handle with an
 * authorization, launchApp turns a pending handle into a launch plan, and finishLaunch checks the
 * started process before the handle counts as running. The fixture plays the coordinator between
 * these steps by starting the bundle on the fake desktop itself. Handles and pending selections
 * live in the worker, which is reached through onWorker, while files on disk and fake signatures
 * are changed between steps to provoke refusals. The last group of tests runs the launch and its
 * waiting directly through ApplicationDiscovery, without the worker.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"
#include "protocol/task_cancellation.h"
#include "shared_helper/runtime_key.h"
#include "temporary_directory.h"
#include "worker/application_authorization.h"
#include "worker/application_discovery.h"
#include "worker/ax_worker.h"
#include "worker/driver_outcome.h"
#include "worker_calls.h"

namespace vek {

namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::FakeLaunchScript;
using testing::parametersFor;
using testing::runningInfo;

// Marks the signature as valid; tests express unsigned code by giving no signature at all. The
// team stands for the publisher and may be unknown.
CodeSignature signedBy(std::string requirement, std::optional<std::string> team = std::nullopt) {
    CodeSignature signature;
    signature.valid = true;
    signature.designatedRequirement = std::move(requirement);
    signature.teamIdentifier = std::move(team);
    return signature;
}

class AXWorkerApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SessionFacts facts;
        // The session has to count as reachable: with default facts a launch is refused with
        // SESSION_UNAVAILABLE.
        facts.displayReachable = true;
        desktop.windowServer.setSessionFacts(facts);
        desktop.workspace.setFrontmostApplication(std::nullopt);
        // Authorization ids are hashes over the resolved executable path, so the expected values
        // have to be built from a resolved root.
        root = fs::canonical(directory.path());
        executable = root / "editor-bin";
        // The contents matter: an unsigned installed application is identified by a digest of this
        // file, and tests rewrite it to simulate a replacement.
        writeFile(executable, "version 1\n");
        bundlePath = (root / "editor.desktop").string();
        writeFile(bundlePath, "");
        BundleDescription description;
        description.executablePath = executable.string();
        description.displayName = "Editor";
        description.identifier = "org.example.Editor.desktop";
        desktop.workspace.addBundle(bundlePath, description);
        // Reads the bundle back through the workspace, which requires both files and the
        // description to be in place already; the dereference relies on that.
        installed = *InstalledApplication::read(desktop.workspace, bundlePath);
        // The latch is shared with the worker, so cancelling it in a test is seen by work running
        // there.
        worker = std::make_shared<AXWorker>(desktop.platform(), latch, 1.0f, 0.01);
    }

    void TearDown() override {
        // Runs after tests that have already shut the worker down, so shutdown has to tolerate a
        // second call.
        onWorker([&] { worker->shutdown(); });
    }

    // Hands back the function's result, and a failure thrown on the worker arrives in the calling
    // test, where failureOf can catch it.
    template <class F>
    auto onWorker(F function) -> decltype(function()) {
        return testing::onWorker(*worker, std::move(function));
    }

    // By default nothing is running and nothing is installed. The catalog and application are
    // passed on as pointers; that works for temporaries because the call returns only once the
    // worker has produced its outcome.
    DriverOutcome execute(const std::string& method, const std::string& json,
                          const ApplicationCatalogSnapshot& catalog = {},
                          const InstalledApplication* application = nullptr) {
        auto request = parametersFor(method, json);
        return onWorker([&] { return worker->execute(method, request, &catalog, application, nullptr); });
    }

    JSONValue result(const std::string& method, const std::string& json,
                     const ApplicationCatalogSnapshot& catalog = {},
                     const InstalledApplication* application = nullptr) {
        auto outcome = execute(method, json, catalog, application);
        // A wrong kind of outcome is recorded as a failure but does not end the test, so the next
        // line falls back to a null value instead of dereferencing nothing.
        EXPECT_EQ(outcome.kind(), DriverOutcome::Kind::result);
        return outcome.resultValue() ? *outcome.resultValue() : JSONValue();
    }

    // With an empty catalog and an installed match, getApp has no process to offer and creates a
    // pending selection.
    std::string pendingHandle() {
        return *result("getApp", R"({"selector":"editor"})", {}, &installed)["appHandle"].string();
    }

    // launchApp, the launch as the coordinator performs it, and finishLaunch.
    JSONValue launch(const std::string& handle) {
        auto outcome = execute("launchApp", R"({"appHandle":")" + handle + R"("})");
        EXPECT_EQ(outcome.kind(), DriverOutcome::Kind::launch);
        // Copied out of the outcome, because the plan is needed again after the process has been
        // started.
        ApplicationLaunch plan = *outcome.applicationLaunch();
        auto pid = desktop.workspace.launchApplication(plan.application.path);
        // The second number is the session; giving the PID twice makes the process the leader of
        // the launch's own session.
        return onWorker([&] { return worker->finishLaunch(plan, {*pid, *pid}); });
    }

    TemporaryDirectory directory;
    fs::path root;
    fs::path executable;
    std::string bundlePath;
    FakeDesktop desktop;
    InstalledApplication installed;
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    std::shared_ptr<AXWorker> worker;
};

TEST_F(AXWorkerApplicationsTest, ARunningMatchGetsOneHandleAndAProcessAuthorization) {
    // The returned start time goes into the expected identity below.
    auto started = desktop.processes.addProcess(40, "editor", "/opt/vek-test/editor");
    ApplicationCatalogSnapshot catalog;
    catalog.applications = {runningInfo(40, "Editor", "/opt/vek-test/editor")};
    catalog.applications[0].bundleID = "org.example.Editor.desktop";

    auto first = result("getApp", R"({"selector":"EDITOR"})", catalog);
    // Selecting by PID instead of by name reaches the same process, so the handle is reused and
    // not issued a second time.
    auto second = result("getApp", R"({"selector":"40"})", catalog);
    EXPECT_EQ(first["appHandle"], second["appHandle"]);
    EXPECT_EQ(first["pid"], JSONValue(40));
    EXPECT_EQ(first["name"], JSONValue("Editor"));
    EXPECT_EQ(first["bundleId"], JSONValue("org.example.Editor.desktop"));
    // Unsigned code has no lasting identity, so the id includes the PID and start time. It fits
    // this one process only, which is why the authorization is not persistable.
    std::string identity =
        "process:40:" + std::to_string(started.seconds) + ":" + std::to_string(started.microseconds);
    EXPECT_EQ(first["authorization"],
              JSONValue(JSONValue::Object{{"id", runtime_key::sha256Hex("/opt/vek-test/editor\n" + identity)},
                                          {"name", "Editor"},
                                          {"executablePath", "/opt/vek-test/editor"},
                                          {"persistable", false}}));

    // The process is now signed, and the next getApp works out the authorization afresh. The
    // requirement replaces the process identity in the hash, so the id no longer depends on PID or
    // start time and may be remembered.
    desktop.codeSigning.setProcessCode(40, signedBy("package \"editor\""));
    auto signedResult = result("getApp", R"({"selector":"editor"})", catalog);
    EXPECT_EQ(signedResult["authorization"]["persistable"], JSONValue(true));
    EXPECT_EQ(signedResult["authorization"]["id"],
              JSONValue(runtime_key::sha256Hex("/opt/vek-test/editor\npackage \"editor\"")));
}

TEST_F(AXWorkerApplicationsTest, RunningSelectionFailures) {
    desktop.processes.addProcess(40, "editor", "/opt/vek-test/editor");
    desktop.processes.addProcess(41, "editor", "/opt/vek-test/editor");
    // Both entries have the same name and executable, so only the PID can tell them apart.
    ApplicationCatalogSnapshot twins;
    twins.applications = {runningInfo(40, "Editor", "/opt/vek-test/editor"),
                          runningInfo(41, "Editor", "/opt/vek-test/editor")};
    EXPECT_EQ(failureOf([&] { execute("getApp", R"({"selector":"editor"})", twins); }),
              NativeFailure("AMBIGUOUS_APP", "Select an exact PID from listApps"));

    EXPECT_EQ(failureOf([&] { execute("getApp", R"({"selector":"nothing"})", twins); }),
              NativeFailure("APP_UNAVAILABLE", "No running or installed application matches selector"));

    // Replaced on disk since it started: the live executable is no longer the one the catalog named.
    desktop.processes.setExecutablePath(40, "/opt/vek-test/editor (deleted)");
    // Selecting by PID gets past the ambiguity, and the path the process reports now is then
    // compared with the one in the catalog.
    EXPECT_EQ(failureOf([&] { execute("getApp", R"({"selector":"40"})", twins); }),
              NativeFailure("STALE_APP",
                            "Application executable changed during selection; select the application again"));
    // The process exists but reports no path, which is a different failure from a path that has
    // changed.
    desktop.processes.setExecutablePath(41, std::nullopt);
    EXPECT_EQ(failureOf([&] { execute("getApp", R"({"selector":"41"})", twins); }),
              NativeFailure("APP_UNAVAILABLE", "Cannot identify the application executable"));

    // PID 77 was not added to the fake processes, as when an application exits after the catalog
    // was taken.
    ApplicationCatalogSnapshot gone;
    gone.applications = {runningInfo(77, "Ghost", "/usr/bin/ghost")};
    EXPECT_EQ(failureOf([&] { execute("getApp", R"({"selector":"ghost"})", gone); }).code(),
              "APP_UNAVAILABLE");
    // None of the refused selections above may leave a target behind in the worker.
    EXPECT_TRUE(onWorker([&] { return worker->targets().empty(); }));
}

TEST_F(AXWorkerApplicationsTest, AnInstalledSelectionIsPendingAndReusedWhileUnchanged) {
    auto first = result("getApp", R"({"selector":"editor"})", {}, &installed);
    // The key is present with a null value, which tells the caller that the application still has
    // to be launched.
    EXPECT_EQ(first["pid"], JSONValue(nullptr));
    EXPECT_EQ(first["name"], JSONValue("Editor"));
    EXPECT_EQ(first["bundleId"], JSONValue("org.example.Editor.desktop"));
    std::string digest = ApplicationAuthorization::fileDigest(executable.string());
    EXPECT_EQ(digest, runtime_key::sha256Hex("version 1\n"));
    // For unsigned code on disk the id covers the path and the digest of its contents, so
    // replacing the file changes the id. Like the process identity, it is not persistable.
    EXPECT_EQ(first["authorization"],
              JSONValue(JSONValue::Object{
                  {"id", runtime_key::sha256Hex(executable.string() + "\nexecutable:" + digest)},
                  {"name", "Editor"},
                  {"executablePath", executable.string()},
                  {"persistable", false}}));
    // Path and contents are unchanged, so the same pending selection is returned.
    auto second = result("getApp", R"({"selector":"editor"})", {}, &installed);
    EXPECT_EQ(first["appHandle"], second["appHandle"]);

    // A pending handle is good for launchApp only.
    EXPECT_EQ(failureOf([&] {
                  execute("listWindows", R"({"appHandle":")" + *first["appHandle"].string() + R"("})");
              }),
              NativeFailure("STALE_APP", "Application handle expired; call getApp again"));

    // A changed bundle gets a new handle and the older selection of that path is gone.
    writeFile(executable, "version 2\n");
    auto third = result("getApp", R"({"selector":"editor"})", {}, &installed);
    EXPECT_NE(third["appHandle"], first["appHandle"]);
    // The worker keeps one pending selection for a path: the new one replaced the first, whose
    // handle is unknown from then on.
    EXPECT_EQ(failureOf([&] {
                  execute("launchApp", R"({"appHandle":")" + *first["appHandle"].string() + R"("})");
              }),
              NativeFailure("STALE_APP", "Pending application selection expired; call getApp again"));
}

TEST_F(AXWorkerApplicationsTest, ReplacingTheExecutableBeforeLaunchForgetsTheSelection) {
    auto handle = pendingHandle();
    // Changed between approval and launch, so the digest taken by getApp no longer fits the file.
    writeFile(executable, "tampered\n");
    std::string request = R"({"appHandle":")" + handle + R"("})";
    EXPECT_EQ(failureOf([&] { execute("launchApp", request); }),
              NativeFailure("STALE_APP", "Application executable changed before launch; select it again"));
    // The first refusal also dropped the selection, hence the different message. The caller has to
    // select, and so approve, the new contents again.
    EXPECT_EQ(failureOf([&] { execute("launchApp", request); }),
              NativeFailure("STALE_APP", "Pending application selection expired; call getApp again"));
    // The fixture starts bundles only from a plan, and no plan was handed out.
    EXPECT_TRUE(desktop.workspace.launchedBundles().empty());
}

TEST_F(AXWorkerApplicationsTest, AVerifiedLaunchTurnsThePendingHandleIntoARunningOne) {
    auto handle = pendingHandle();
    auto launched = launch(handle);
    // The caller keeps using the handle it got from getApp; a launch does not issue another one.
    EXPECT_EQ(launched["appHandle"], JSONValue(handle));
    ASSERT_TRUE(launched["pid"].number());
    EXPECT_EQ(launched["name"], JSONValue("Editor"));
    EXPECT_EQ(launched["bundleId"], JSONValue("org.example.Editor.desktop"));
    // The authorization was given when the application was selected and is not repeated here.
    EXPECT_EQ(launched.object()->count("authorization"), 0u);
    auto pid = static_cast<std::int32_t>(*launched["pid"].number());
    EXPECT_TRUE(onWorker([&] { return worker->targets().at(handle).isRunning(); }));
    // The handle now leads to the process that was started, and its identity can be validated.
    EXPECT_EQ(onWorker([&] { return worker->validateIdentity(handle).pid; }), pid);
    // Now a running handle: another launchApp has nothing pending.
    EXPECT_EQ(failureOf([&] { execute("launchApp", R"({"appHandle":")" + handle + R"("})"); }),
              NativeFailure("STALE_APP", "Pending application selection expired; call getApp again"));
}

TEST_F(AXWorkerApplicationsTest, ASignedApprovalRequiresTheLaunchedProcessToCarryTheSameRequirement) {
    // Has to be set before getApp, because the approval records the requirement found at selection
    // time.
    desktop.codeSigning.setStaticCode(bundlePath, signedBy("package \"editor\""));
    auto approved = result("getApp", R"({"selector":"editor"})", {}, &installed);
    EXPECT_EQ(approved["authorization"]["persistable"], JSONValue(true));
    // For a signed bundle the id is built from the requirement in place of the file digest.
    EXPECT_EQ(approved["authorization"]["id"],
              JSONValue(runtime_key::sha256Hex(executable.string() + "\npackage \"editor\"")));
    auto handle = *approved["appHandle"].string();

    auto outcome = execute("launchApp", R"({"appHandle":")" + handle + R"("})");
    ApplicationLaunch plan = *outcome.applicationLaunch();
    auto pid = *desktop.workspace.launchApplication(plan.application.path);
    // Can be set only now that the PID is known, and must precede finishLaunch, which compares it
    // with the approved requirement.
    desktop.codeSigning.setProcessCode(pid, signedBy("package \"impostor\""));
    EXPECT_EQ(
        failureOf([&] { onWorker([&] {
                            return worker->finishLaunch(plan, {pid, pid});
                        }); }),
        NativeFailure("STALE_APP", "Launched application does not match the approved signing identity"));
    // A mismatch removes the selection entirely, so the handle cannot be used for another attempt.
    EXPECT_TRUE(onWorker([&] { return worker->targets().empty(); }));
}

TEST_F(AXWorkerApplicationsTest, AnUnsignedApprovalDoesNotCompareTheLaunchedProcessIdentity) {
    auto handle = pendingHandle();
    auto outcome = execute("launchApp", R"({"appHandle":")" + handle + R"("})");
    ApplicationLaunch plan = *outcome.applicationLaunch();
    auto pid = *desktop.workspace.launchApplication(plan.application.path);
    // No code was registered for the bundle, so the approval rests on the file digest. There is no
    // approved requirement to compare with, and the signature found on the process does not
    // matter.
    desktop.codeSigning.setProcessCode(pid, signedBy("package \"whatever\""));
    EXPECT_EQ(onWorker([&] {
                  return worker->finishLaunch(plan, {pid, pid});
              })["appHandle"],
              JSONValue(handle));
}

// The approved program is a wrapper that started another one (the launch reports that program's
// process). Packaged code vouches only for unmodified programs of its own publisher (another package of
// the same source); unpackaged code for what runs in the launch's own session.
TEST_F(AXWorkerApplicationsTest, AProgramStartedByTheApprovedWrapperIsAcceptedOnlyByTheLinuxRule) {
    // An optional without a value stands for code that has no package to vouch for it.
    struct Signed {
        std::string requirement;
        std::optional<std::string> team;
    };
    struct Case {
        const char* name;
        std::optional<Signed> approved;  // the wrapper's code
        std::optional<Signed> started;   // the started program's code
        bool inLaunchSession;
        bool accepted;
    };
    const Signed editor{"package \"editor\"", "source \"office\""};
    // Two conditions are at work. The session is needed in both halves of the rule: the last row
    // fails although its signatures agree. For packaged code the publisher must also be known and
    // equal: two equal requirements without a publisher are refused, while different packages of
    // the source "office" are accepted. For an unpackaged wrapper the session alone decides,
    // whatever the started program carries.
    const Case cases[] = {
        {"same package", editor, editor, true, true},
        {"another package of the same source", editor, Signed{"package \"office-core\"", "source \"office\""},
         true, true},
        {"another source", editor, Signed{"package \"other\"", "source \"other\""}, true, false},
        {"no publisher known for either", Signed{"package \"editor\"", std::nullopt},
         Signed{"package \"editor\"", std::nullopt}, true, false},
        {"packaged wrapper, unpackaged or modified program", editor, std::nullopt, true, false},
        {"unpackaged, in the launch's session", std::nullopt, Signed{"package \"other\"", "source \"other\""},
         true, true},
        {"unpackaged, outside the launch's session", std::nullopt, std::nullopt, false, false},
        {"packaged, outside the launch's session", editor, editor, false, false},
    };
    auto code = [](const std::optional<Signed>& facts) -> std::optional<CodeSignature> {
        if (!facts) {
            return std::nullopt;
        }
        return signedBy(facts->requirement, facts->team);
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Set before selecting, since getApp fixes what is approved; a missing signature also
        // clears the one left from the previous case.
        desktop.codeSigning.setStaticCode(bundlePath, code(test.approved));
        auto handle = *result("getApp", R"({"selector":"editor"})", {}, &installed)["appHandle"].string();
        ApplicationLaunch plan =
            *execute("launchApp", R"({"appHandle":")" + handle + R"("})").applicationLaunch();
        auto pid = *desktop.workspace.launchApplication(plan.application.path);
        // Gives the process a different executable from the approved one, which makes it a program
        // started by the wrapper and not the wrapper itself.
        desktop.processes.setExecutablePath(pid, (root / "started-bin").string());
        desktop.codeSigning.setProcessCode(pid, code(test.started));
        // The fake desktop has no sessions: a process is in the launch's session only as its leader.
        LaunchedProcess launched{pid, test.inLaunchSession ? pid : pid + 100000};
        if (test.accepted) {
            auto running = onWorker([&] { return worker->finishLaunch(plan, launched); });
            EXPECT_EQ(running["pid"], JSONValue(pid));
            // Acceptance turns the pending target under this handle into a running one.
            EXPECT_EQ(onWorker([&] { return worker->targets().at(handle).isPending(); }), false);
        } else {
            EXPECT_EQ(failureOf([&] { onWorker([&] { return worker->finishLaunch(plan, launched); }); }),
                      NativeFailure("STALE_APP",
                                    "Launched application does not match the approved signing identity"));
            // After a refusal the handle is gone, not merely pending again.
            EXPECT_FALSE(onWorker([&] { return worker->targets().contains(handle); }));
        }
        // A new worker for each case, so that a handle or running target from one row cannot
        // influence the next. The old worker is shut down before it is replaced.
        onWorker([&] { worker->shutdown(); });
        worker = std::make_shared<AXWorker>(desktop.platform(), latch, 1.0f, 0.01);
    }
}

TEST_F(AXWorkerApplicationsTest, FinishLaunchRechecksTheSelectionAndTheProcess) {
    auto handle = pendingHandle();
    auto outcome = execute("launchApp", R"({"appHandle":")" + handle + R"("})");
    ApplicationLaunch plan = *outcome.applicationLaunch();
    auto pid = *desktop.workspace.launchApplication(plan.application.path);

    // The process is gone before it could be verified: the selection stays for another launch.
    desktop.processes.exitProcess(pid);
    // The plan itself is still good, so the failure concerns the process alone.
    EXPECT_EQ(failureOf([&] { onWorker([&] {
                                  return worker->finishLaunch(plan, {pid, pid});
                              }); }),
              NativeFailure("APP_UNAVAILABLE",
                            "Target application exited or cannot be inspected; select it again"));
    EXPECT_TRUE(onWorker([&] { return worker->targets().at(handle).isPending(); }));

    // The executable changed during the launch: the selection is forgotten.
    writeFile(executable, "swapped\n");
    // Starts a second process from the same plan, so the process exists and the changed file is
    // what causes the refusal.
    auto second = *desktop.workspace.launchApplication(plan.application.path);
    EXPECT_EQ(failureOf([&] { onWorker([&] {
                                  return worker->finishLaunch(plan, {second, second});
                              }); }),
              NativeFailure("STALE_APP", "Application selection changed during launch"));
    // Unlike the exited process above, a changed executable makes the approval worthless, so the
    // selection is removed.
    EXPECT_TRUE(onWorker([&] { return worker->targets().empty(); }));

    // After shutdown there is no target at all.
    writeFile(executable, "version 1\n");
    // The original contents are back, so the digest in the old plan fits again. With the new
    // handle put into the plan, the missing target is the only thing left to fail on.
    auto again = pendingHandle();
    plan.handle = again;
    onWorker([&] { worker->shutdown(); });
    EXPECT_EQ(failureOf([&] { onWorker([&] {
                                  return worker->finishLaunch(plan, {second, second});
                              }); }),
              NativeFailure("STALE_APP", "Application selection changed during launch"));
}

TEST_F(AXWorkerApplicationsTest, FinishLaunchHonoursTheLatch) {
    auto handle = pendingHandle();
    auto outcome = execute("launchApp", R"({"appHandle":")" + handle + R"("})");
    ApplicationLaunch plan = *outcome.applicationLaunch();
    auto pid = *desktop.workspace.launchApplication(plan.application.path);
    // Cancelled after the process has started, which shows that finishLaunch checks the latch
    // itself and does not rely on launchApp having done so.
    latch->cancel();
    EXPECT_EQ(failureOf([&] { onWorker([&] {
                                  return worker->finishLaunch(plan, {pid, pid});
                              }); }),
              NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));
}

// ---- The launch on the main thread -------------------------------------------------------------------

class ApplicationLaunchTest : public AXWorkerApplicationsTest {
protected:
    // Calls the launch on the test's own thread and waits for it. The task is optional; without
    // one, the latch can still cancel the wait.
    std::int32_t runLaunch(std::shared_ptr<const TaskCancellation> task = nullptr) {
        ApplicationDiscovery discovery(desktop.workspace);
        NativePlatform platform(desktop.platform());
        return discovery.launch(installed, *latch, platform, task.get()).pid;
    }

    // Expects the launch to fail and returns that failure for comparison.
    NativeFailure launchFailure(std::shared_ptr<const TaskCancellation> task = nullptr) {
        return failureOf([&] { runLaunch(task); });
    }
};

TEST_F(ApplicationLaunchTest, WaitsUntilTheProcessHasFinishedLaunching) {
    FakeLaunchScript script;
    // The first lookups still show an unfinished process, so the launch has to keep asking and not
    // trust its first answer.
    script.lookupsUntilFinished = 3;
    desktop.workspace.setLaunchScript(bundlePath, script);
    auto pid = runLaunch();
    EXPECT_TRUE(desktop.workspace.runningApplication(pid)->finishedLaunching);
    // Exactly one entry: waiting repeats the lookup, not the launch.
    EXPECT_EQ(desktop.workspace.launchedBundles(), std::vector<std::string>{bundlePath});
}

TEST_F(ApplicationLaunchTest, FailuresOfTheLaunch) {
    // Each script set for this bundle path takes the place of the previous one, so the cases run
    // one after another on one desktop.
    FakeLaunchScript exits;
    exits.exitsDuringLaunch = true;
    desktop.workspace.setLaunchScript(bundlePath, exits);
    EXPECT_EQ(launchFailure(), NativeFailure("APP_UNAVAILABLE", "Application exited during launch"));

    FakeLaunchScript none;
    none.noProcess = true;
    desktop.workspace.setLaunchScript(bundlePath, none);
    EXPECT_EQ(launchFailure(), NativeFailure("APP_UNAVAILABLE", "Application launch returned no process"));

    FakeLaunchScript refused;
    // A failure from the workspace is passed on unchanged, with its own code and message.
    refused.failure =
        NativeFailure("NATIVE_ERROR", "Failed to execute child process (No such file or directory)");
    desktop.workspace.setLaunchScript(bundlePath, refused);
    EXPECT_EQ(launchFailure(), *refused.failure);

    SessionFacts locked;
    locked.displayReachable = true;
    // The display is still reachable here, so the lock alone stops the launch; the default facts
    // further down have no reachable display and give the other code.
    locked.loginManagerLocked = true;
    desktop.windowServer.setSessionFacts(locked);
    EXPECT_EQ(launchFailure().code(), "SESSION_LOCKED");
    desktop.windowServer.setSessionFacts(SessionFacts{});
    EXPECT_EQ(launchFailure().code(), "SESSION_UNAVAILABLE");
    EXPECT_EQ(desktop.workspace.launchedBundles().size(), 3u);  // the session failures launched nothing
}

TEST_F(ApplicationLaunchTest, CancellationBeforeOrDuringTheWait) {
    auto task = std::make_shared<TaskCancellation>();
    // Cancelled before the launch begins, so not even the process may be started.
    task->cancel();
    EXPECT_EQ(launchFailure(task), NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));
    EXPECT_TRUE(desktop.workspace.launchedBundles().empty());

    FakeLaunchScript slow;
    // Large enough that the launch cannot finish within the test; only a cancellation ends the
    // wait.
    slow.lookupsUntilFinished = 1000000;
    desktop.workspace.setLaunchScript(bundlePath, slow);
    ApplicationDiscovery discovery(desktop.workspace);
    NativePlatform platform(desktop.platform());
    // The launch blocks its thread, so it runs on another one while this thread cancels it.
    auto running =
        std::async(std::launch::async, [&] { return discovery.launch(installed, *latch, platform); });
    // A timeout is the expected answer: it shows the launch is still waiting when the latch is
    // cancelled, so this is not the early check again.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // a few polls
    latch->cancel();
    // The failure thrown on the other thread is stored in the future and thrown again by get.
    EXPECT_EQ(failureOf([&] { running.get(); }),
              NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));

    // The request's task as the application queue makes it current.
    auto current = std::make_shared<TaskCancellation>();
    // The old latch stays cancelled and would end the next launch at once. Replacing it is
    // possible here because the first launch has finished.
    latch = std::make_shared<CancellationLatch>();
    auto scoped = std::async(std::launch::async, [&] {
        // The scope has to be opened on the thread that runs the launch. The call below passes no
        // task, so the launch can learn of the cancellation only through the current one.
        TaskCancellation::Scope scope(current.get());
        return discovery.launch(installed, *latch, platform);
    });
    EXPECT_EQ(scoped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The latch is untouched this time, so the resulting failure must come from the task.
    current->cancel();
    EXPECT_EQ(failureOf([&] { scoped.get(); }),
              NativeFailure("NATIVE_CANCELLED", "Helper operation cancelled"));
}

}  // namespace
}  // namespace vek
