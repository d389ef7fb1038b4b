// The shared helper's life as clients see it: started by the first client, shared by every client of the
// build, gone with its files when the last client leaves, stopped by signals, guarded against other
// users, other builds on the same path and whatever a runtime directory may hold.
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "e2e/stdio_client.h"
#include "runtime_e2e.h"

namespace vek::e2e::runtime {
namespace {

const std::string directoryRefused =
    "qor-vek-native: Shared helper directory must be a real 0700 directory owned by the current user\n";
const std::string lockRefused =
    "qor-vek-native: Helper lock must be a regular 0600 file owned by the current user\n";

class SharedHelper : public IsolatedRuntimeTest {
protected:
    std::string path(const std::string& suffix) const { return directory + "/" + key + suffix; }
    pid_t helperPid() const {
        auto record = readyRecord(directory, key);
        return record ? (*record)["pid"].get<pid_t>() : -1;
    }
    // --ensure-shared starts a helper and exits, so the helper is re-parented to this test at once.
    Json ensureShared(const std::string& timeoutMs = "10000") {
        Finished ensured = runToEnd({vekNativePath(), "--ensure-shared", "--runtime-key", key,
                                     "--runtime-directory", directory, "--startup-timeout-ms", timeoutMs});
        EXPECT_EQ(ensured.status, 0) << ensured.err;
        return Json::parse(ensured.out, nullptr, false);
    }
    // Calls `visit` with the pid and /proc folder of every process.
    template <typename Visit>
    static void forEachProcess(Visit visit) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos) {
                visit(static_cast<pid_t>(std::stoi(name)), entry.path().string());
            }
        }
    }

    int servingProcesses() const {
        int count = 0;
        forEachProcess([&](pid_t pid, const std::string& folder) {
            std::string command = readFile(folder + "/cmdline");
            if (command.find("--serve") != std::string::npos && command.find(key) != std::string::npos &&
                processRuns(pid)) {
                ++count;
            }
        });
        return count;
    }

    // Every process whose parent is one of `parents`, zombies included.
    static std::vector<pid_t> childrenOf(const std::set<pid_t>& parents) {
        std::vector<pid_t> children;
        forEachProcess([&](pid_t pid, const std::string& folder) {
            // "pid (comm) state ppid ...": the name may hold anything, so the fields are read after its end.
            std::string stat = readFile(folder + "/stat");
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 >= stat.size()) {
                return;
            }
            pid_t parent = std::atoi(stat.c_str() + close + 4);
            if (parents.count(parent) != 0) {
                children.push_back(pid);
            }
        });
        return children;
    }

    const std::string key = desktopKey(vekNativePath());
};

TEST_F(SharedHelper, FirstClientStartsItSecondSharesItLastOneToLeaveEndsIt) {
    StdioClient first;
    ASSERT_TRUE(first.request("getCapabilities"));
    pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(processRuns(helper));
    EXPECT_EQ(permissionBits(directory), 0700u);
    EXPECT_EQ(permissionBits(path(".sock")), 0600u);
    EXPECT_EQ(permissionBits(path(".ready")), 0600u);
    EXPECT_EQ(permissionBits(path(".lock")), 0600u);
    std::string instance = (*readyRecord(directory, key))["instanceId"];
    EXPECT_EQ(instance.size(), 36u);

    StdioClient second;
    ASSERT_TRUE(second.request("getCapabilities"));
    EXPECT_EQ(helperPid(), helper);
    EXPECT_EQ((*readyRecord(directory, key))["instanceId"], instance);
    EXPECT_EQ(servingProcesses(), 1);

    EXPECT_EQ(first.finish(), 0);
    // The helper keeps serving the client that is left.
    ASSERT_TRUE(second.request("getCapabilities"));
    EXPECT_TRUE(processRuns(helper));

    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(reap(helper, 10000ms), 0);
    EXPECT_FALSE(exists(path(".sock")));
    EXPECT_FALSE(exists(path(".ready")));
    EXPECT_TRUE(exists(path(".lock"))) << "lock files are reused, never deleted";
}

// Clients that all find no helper each start one; every helper but the one that takes the lock passes the
// winner's record on and ends. Its client waits for that end, so once the replies are in, the winner is the
// only process of the key and the only child the clients have (a loser left behind would be a zombie of
// its client's for the client's whole life).
TEST_F(SharedHelper, ClientsStartedAtTheSameTimeShareOneHelper) {
    std::vector<std::unique_ptr<StdioClient>> clients;
    for (int index = 0; index < 4; ++index) {
        clients.push_back(std::make_unique<StdioClient>());
        clients.back()->sendLine(R"({"id":"r","method":"getCapabilities","params":{}})");
    }
    for (auto& client : clients) {
        EXPECT_TRUE(client->readLine(20000ms));
    }
    EXPECT_EQ(servingProcesses(), 1);
    std::set<pid_t> parents;
    for (auto& client : clients) {
        parents.insert(client->process().pid());
    }
    EXPECT_EQ(childrenOf(parents), std::vector<pid_t>{helperPid()});
    pid_t helper = helperPid();
    for (auto& client : clients) {
        EXPECT_EQ(client->finish(), 0);
    }
    EXPECT_EQ(reap(helper, 10000ms), 0);
}

TEST_F(SharedHelper, SigtermWithAClientEndsWith143AndTheClientFails) {
    StdioClient client({}, true);
    ASSERT_TRUE(client.request("getCapabilities"));
    pid_t helper = helperPid();
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    // The signal is handled on a thread of its own: a request that arrives in the moment before may still
    // be answered, but the connection must close soon after.
    bool answered = true;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         answered && std::chrono::steady_clock::now() < until;) {
        answered = client.request("getCapabilities", Json::object(), 10000ms).has_value();
    }
    EXPECT_FALSE(answered);
    EXPECT_EQ(client.finish(), 1);
    EXPECT_EQ(client.process().capturedStderr().rfind("qor-vek-native: ", 0), 0u);
    EXPECT_EQ(reap(helper, 10000ms), 143);
    EXPECT_FALSE(exists(path(".sock")));
    EXPECT_FALSE(exists(path(".ready")));
}

TEST_F(SharedHelper, SigtermStopsItWhileARequestWaitsOnADisplayThatStoppedAnswering) {
    StdioClient client({}, true);
    ASSERT_TRUE(client.request("getCapabilities"));
    pid_t helper = helperPid();
    pid_t display = displayServer();
    ASSERT_GT(display, 0);
    StoppedProcess stoppedDisplay(display);
    ASSERT_TRUE(stoppedDisplay.stopped());

    // listApps takes the catalog on the application queue, which asks the X server for the window list.
    // Unanswered for half a second, it is stuck there (it answers in milliseconds otherwise); the outcome
    // below must hold whether or not it got that far.
    ASSERT_TRUE(client.sendLine(R"({"id":"stuck","method":"listApps","params":{}})"));
    EXPECT_FALSE(client.readLine(500ms));

    // The stop begins at once (the client's socket closes); joining the stuck queue would wait for the
    // display forever, so the hard stop ends the process after the client's grace (3 s).
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_EQ(client.finish(10000ms), 1);
    EXPECT_EQ(reap(helper, 15000ms), 143);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 12000ms);
}

TEST_F(SharedHelper, SignalsWithoutClientsEndItAtOnce) {
    for (auto [signal, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(status);
        Json ready = ensureShared();
        ASSERT_TRUE(ready.is_object());
        pid_t helper = ready["pid"].get<pid_t>();
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(helper, signal), 0);
        EXPECT_EQ(reap(helper, 10000ms), status);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5000ms) << "must not wait for the startup timeout";
        EXPECT_FALSE(exists(path(".sock")));
    }
}

TEST_F(SharedHelper, NobodyConnectingEndsItAfterTheStartupTimeout) {
    auto started = std::chrono::steady_clock::now();
    Json ready = ensureShared("300");
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready["type"], "ready");
    EXPECT_EQ(ready["protocol"], 1);
    EXPECT_EQ(ready["runtimeKey"], key);
    EXPECT_EQ(reap(ready["pid"].get<pid_t>(), 10000ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(exists(path(".sock")));
    EXPECT_FALSE(exists(path(".ready")));
}

TEST_F(SharedHelper, EnsureSharedAndASecondServeOfTheKeyPassTheRunningHelpersRecordOn) {
    Json first = ensureShared();
    ASSERT_TRUE(first.is_object());
    std::string file = readFile(path(".ready"));
    Finished again = runToEnd({vekNativePath(), "--ensure-shared", "--runtime-key", key,
                               "--runtime-directory", directory, "--startup-timeout-ms", "5000"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, file + "\n");
    Finished serve = runToEnd({vekNativePath(), "--serve", "--runtime-key", key, "--runtime-directory",
                               directory, "--startup-timeout-ms", "5000"});
    EXPECT_EQ(serve.status, 0);
    EXPECT_EQ(serve.out, file + "\n");
    EXPECT_EQ(serve.err, "");
    EXPECT_EQ(servingProcesses(), 1);
    ::kill(first["pid"].get<pid_t>(), SIGTERM);
    EXPECT_EQ(reap(first["pid"].get<pid_t>(), 10000ms), 143);
}

int connectTo(const std::string& socketPath) {
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Everything the helper sends until it closes the connection (or `timeout` passes).
std::string readUntilClosed(int descriptor, std::chrono::milliseconds timeout) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd waiting{descriptor, POLLIN, 0};
        if (left <= 0ms || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return text + "<timeout>";
        }
        char block[4096];
        ssize_t count = ::read(descriptor, block, sizeof block);
        if (count <= 0) {
            return text;
        }
        text.append(block, static_cast<std::size_t>(count));
    }
}

std::string hello(const std::string& key, int protocol = 1, const std::string& extra = "") {
    return R"({"type":"hello","protocol":)" + std::to_string(protocol) + R"(,"runtimeKey":")" + key +
           R"(","config":{"maxRequestBytes":1048576,"maxResponseBytes":33554432,"axTimeoutMs":30000,)"
           R"("textEventIntervalMs":0.25,"screenshotTimeoutMs":5000,"timeoutMs":30000,"graceMs":3000})" +
           extra + "}\n";
}

TEST_F(SharedHelper, HelloIsCheckedAndASilentClientIsAnsweredAfterTheStartupTimeout) {
    // A real client keeps the helper alive through the failed hellos; its operation timeout is the
    // helper's startup timeout, which bounds the wait for a hello.
    StdioClient keeper({"--timeout-ms", "1000"});
    ASSERT_TRUE(keeper.request("getCapabilities"));
    const std::string wrongHello =
        R"({"code":"NATIVE_PROTOCOL","message":"Expected shared helper protocol 1 hello for this runtime","type":"error"})";
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    const Case cases[] = {
        {"protocol 2", hello(key, 2), wrongHello},
        {"extra member", hello(key, 1, R"(,"extra":1)"), wrongHello},
        {"another key", hello(std::string(64, 'b')), wrongHello},
        {"not JSON", "hello\n",
         R"({"code":"NATIVE_PROTOCOL","message":"Invalid shared helper hello","type":"error"})"},
        {"silent", "",
         R"({"code":"NATIVE_STARTUP_TIMEOUT","message":"Shared helper hello timed out","type":"error"})"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        int connection = connectTo(path(".sock"));
        ASSERT_GE(connection, 0);
        ASSERT_EQ(::write(connection, item.sent.data(), item.sent.size()),
                  static_cast<ssize_t>(item.sent.size()));
        std::string answer = readUntilClosed(connection, 5000ms);
        ::close(connection);
        EXPECT_EQ(Json::parse(answer, nullptr, false), Json::parse(item.answer)) << answer;
    }
    pid_t helper = helperPid();
    EXPECT_TRUE(keeper.request("getCapabilities")) << "a bad hello must end only its own connection";
    EXPECT_EQ(keeper.finish(), 0);
    EXPECT_EQ(reap(helper, 10000ms), 0);
}

// The accept loop takes a hello that is already there; one that comes late or in pieces is read on a
// thread of its own. Either way the request sent behind it stays for the connection's reader.
TEST_F(SharedHelper, AHelloAtOnceLateOrInPiecesIsServedAndTheRequestBehindItKept) {
    StdioClient keeper({"--timeout-ms", "5000"});
    ASSERT_TRUE(keeper.request("getCapabilities"));
    const std::string line = hello(key);
    const std::string request = R"({"id":"r","method":"noSuchMethod","params":{}})"
                                "\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // written with a pause between them
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        {"hello and request in one write", {line + request}, 0ms},
        {"late", {"", line + request}, 200ms},
        {"in pieces", {line.substr(0, 10), line.substr(10, 40), line.substr(50) + request}, 100ms},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        int connection = connectTo(path(".sock"));
        ASSERT_GE(connection, 0);
        for (const std::string& piece : item.pieces) {
            std::this_thread::sleep_for(item.pause);
            ASSERT_EQ(::write(connection, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        // The ready line and the reply; the end of the stream would be a client that left.
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + 10000ms;
        while (std::count(answer.begin(), answer.end(), '\n') < 2 &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{connection, POLLIN, 0};
            char block[4096];
            ssize_t count = ::poll(&waiting, 1, 100) > 0 ? ::read(connection, block, sizeof block) : -1;
            if (count == 0) {
                break;
            }
            answer.append(block, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        }
        ::close(connection);
        std::size_t end = answer.find('\n');
        ASSERT_NE(end, std::string::npos) << answer;
        EXPECT_EQ(Json::parse(answer.substr(0, end), nullptr, false)["pid"], helperPid()) << answer;
        Json reply = Json::parse(answer.substr(end + 1), nullptr, false);
        ASSERT_TRUE(reply.is_object()) << answer;
        EXPECT_EQ(reply["id"], "r") << answer;
        EXPECT_TRUE(reply.contains("error")) << answer;
    }
    EXPECT_EQ(keeper.finish(), 0);
}

TEST_F(SharedHelper, ASilentOnlyClientIsDroppedAndTheHelperEnds) {
    Json ready = ensureShared("500");
    ASSERT_TRUE(ready.is_object());
    int connection = connectTo(path(".sock"));
    ASSERT_GE(connection, 0);
    EXPECT_EQ(Json::parse(readUntilClosed(connection, 5000ms), nullptr, false)["code"],
              "NATIVE_STARTUP_TIMEOUT");
    ::close(connection);
    EXPECT_EQ(reap(ready["pid"].get<pid_t>(), 10000ms), 0);
}

// A process of another user (nobody), given CAP_DAC_OVERRIDE so that the 0700 directory and the 0600 socket
// do not already stop it: only the helper's own peer check remains. Answers what it read before the
// helper closed the connection, as the child's exit status: 0 closed without a byte, 1 could not
// connect, 2 received bytes, 3 timed out, 4 could not become that user.
int connectAsAnotherUser(const std::string& socketPath, const std::string& helloLine) {
    pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(4);
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ::syscall(SYS_capget, &header, data);
        data[0].effective |= 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &header, data) != 0 || ::getuid() != nobody) {
            ::_exit(4);
        }
        int connection = connectTo(socketPath);
        if (connection < 0) {
            ::_exit(1);
        }
        // The helper may already have closed the connection: no SIGPIPE for the write.
        (void)!::send(connection, helloLine.data(), helloLine.size(), MSG_NOSIGNAL);
        std::string answer = readUntilClosed(connection, 5000ms);
        ::_exit(answer.empty() ? 0 : answer.find("<timeout>") != std::string::npos ? 3 : 2);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST_F(SharedHelper, APeerOfAnotherUserIsDroppedWithoutAReply) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "becoming another user needs root";
    }
    Json ready = ensureShared();
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(connectAsAnotherUser(path(".sock"), hello(key)), 0);
    // The helper is unharmed and serves its own user.
    StdioClient client;
    EXPECT_TRUE(client.request("getCapabilities"));
    EXPECT_EQ(client.finish(), 0);
    EXPECT_EQ(reap(ready["pid"].get<pid_t>(), 10000ms), 0);
}

TEST_F(SharedHelper, AnotherBuildFromTheSamePathWaitsUntilTheOldHelpersClientsLeave) {
    PrivateDirectory scratch;  // only its base folder: the copies of the programs live there
    std::string program = copyPrograms(scratch.base());

    ChildOptions options;
    options.arguments = {program};
    ChildProcess oldClient(options);
    ASSERT_TRUE(oldClient.writeLine(R"({"id":"old","method":"getCapabilities","params":{}})"));
    ASSERT_TRUE(oldClient.readLine(20000ms));
    pid_t oldHelper = readyRecord(directory, desktopKey(program)).value_or(Json())["pid"].get<pid_t>();

    // A rebuild of the client's program, put in place as a build tool does.
    copyPrograms(scratch.base(), true);
    EXPECT_NE(desktopKey(program), key);

    Finished refused = runToEnd({program});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(
        refused.err,
        "qor-vek-native: Another helper version is using this executable path; close its clients before "
        "switching versions\n");
    EXPECT_EQ(refused.out, "");

    oldClient.closeStdin();
    EXPECT_EQ(oldClient.wait(10000ms), 0);
    EXPECT_EQ(reap(oldHelper, 10000ms), 0);

    Finished accepted = runToEnd({program});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
}

// Helper-side modes with a runtime directory of their own, which each case prepares.
class RuntimeDirectoryOnDisk : public ::testing::Test {
protected:
    Finished ensure(const std::string& directory, const std::string& timeoutMs = "3000") {
        return runToEnd({vekNativePath(), "--ensure-shared", "--runtime-key", key, "--runtime-directory",
                         directory, "--startup-timeout-ms", timeoutMs});
    }
    void TearDown() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGTERM);
            reap(pid, 5000ms);
        }
    }
    pid_t startedFrom(const Finished& finished) {
        Json ready = Json::parse(finished.out, nullptr, false);
        pid_t pid = ready.is_object() ? ready["pid"].get<pid_t>() : -1;
        if (pid > 0) {
            started.push_back(pid);
        }
        return pid;
    }

    const std::string key = std::string(64, 'c');
    PrivateDirectory scratch;
    std::vector<pid_t> started;
};

TEST_F(RuntimeDirectoryOnDisk, AnUnsafeDirectoryIsRefusedAndLeftAsItWas) {
    std::string target = scratch.base() + "/real";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(scratch.path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    Finished loose = ensure(scratch.path());
    EXPECT_EQ(loose.status, 1);
    EXPECT_EQ(loose.err, directoryRefused);
    EXPECT_EQ(loose.out, "");
    EXPECT_EQ(permissionBits(scratch.path()), 0755u) << "the mode must not be repaired";

    std::string link = scratch.base() + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Finished linked = ensure(link);
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, directoryRefused);
    EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing may be created through the link";
}

TEST_F(RuntimeDirectoryOnDisk, ALooseLockFileIsRefusedInEveryHelperSideMode) {
    ASSERT_EQ(::mkdir(scratch.path().c_str(), 0700), 0);
    std::string lock = scratch.path() + "/" + key + ".lock";
    std::ofstream(lock) << "";
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    Finished ensured = ensure(scratch.path());
    EXPECT_EQ(ensured.status, 1);
    EXPECT_EQ(ensured.err, lockRefused);
    Finished served = runToEnd({vekNativePath(), "--serve", "--runtime-key", key, "--runtime-directory",
                                scratch.path(), "--startup-timeout-ms", "3000"});
    EXPECT_EQ(served.status, 1);
    EXPECT_EQ(served.err, lockRefused);
    EXPECT_EQ(
        Json::parse(served.out, nullptr, false),
        Json::parse(R"({"type":"error","code":"NATIVE_RUNTIME_DIRECTORY","message":"Helper lock must be a )"
                    R"(regular 0600 file owned by the current user"})"));
    EXPECT_EQ(permissionBits(lock), 0644u);
}

TEST_F(RuntimeDirectoryOnDisk, AStaleSocketAndRecordOfADeadHelperAreReplaced) {
    ASSERT_EQ(::mkdir(scratch.path().c_str(), 0700), 0);
    // What a helper killed with SIGKILL leaves: its socket file and its record, naming a dead process.
    std::string socketPath = scratch.path() + "/" + key + ".sock";
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ::chmod(socketPath.c_str(), 0600);
    pid_t dead = ::fork();
    if (dead == 0) {
        ::_exit(0);
    }
    ::waitpid(dead, nullptr, 0);
    std::ofstream(scratch.path() + "/" + key + ".ready")
        << R"({"type":"ready","protocol":1,"runtimeKey":")" << key << R"(","pid":)" << dead
        << R"(,"instanceId":"X"})";

    Finished ensured = ensure(scratch.path());
    ASSERT_EQ(ensured.status, 0) << ensured.err;
    pid_t helper = startedFrom(ensured);
    EXPECT_NE(helper, dead);
    // Read while the helper surely serves: once its only client has left it ends and removes the record.
    EXPECT_EQ(Json::parse(readFile(scratch.path() + "/" + key + ".ready"))["pid"], helper);
    EXPECT_TRUE(processRuns(helper));
    int connection = connectTo(socketPath);
    EXPECT_GE(connection, 0) << "the stale socket was not replaced by a listening one";
    ::close(connection);
}

TEST_F(RuntimeDirectoryOnDisk, AStaleRecordIsNotTrustedWhileAnotherProcessHoldsTheKey) {
    ASSERT_EQ(::mkdir(scratch.path().c_str(), 0700), 0);
    pid_t dead = ::fork();
    if (dead == 0) {
        ::_exit(0);
    }
    ::waitpid(dead, nullptr, 0);
    std::ofstream(scratch.path() + "/" + key + ".ready")
        << R"({"type":"ready","protocol":1,"runtimeKey":")" << key << R"(","pid":)" << dead << "}";
    // A helper that took the version lock but never became ready.
    int holder = ::open((scratch.path() + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    Finished ensured = ensure(scratch.path(), "300");
    ::close(holder);
    EXPECT_EQ(ensured.status, 1);
    EXPECT_EQ(ensured.err, "qor-vek-native: Existing shared helper did not become ready\n");
}

// A helper that holds the version lock while it exits (its last client just left) never writes a record.
// The launcher probes the lock again while it waits, and starts a new helper as soon as the lock is free
// instead of waiting out the whole startup timeout.
TEST_F(RuntimeDirectoryOnDisk, ALockLetGoOfWithoutARecordStartsANewHelperAtOnce) {
    ASSERT_EQ(::mkdir(scratch.path().c_str(), 0700), 0);
    int holder = ::open((scratch.path() + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Whether the lock goes before or after the launcher's first probe, a new helper must start.
    std::thread exiting([holder] {
        std::this_thread::sleep_for(300ms);
        ::close(holder);
    });
    auto began = std::chrono::steady_clock::now();
    Finished ensured = ensure(scratch.path(), "30000");
    exiting.join();
    ASSERT_EQ(ensured.status, 0) << ensured.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15000ms) << "waited for the startup timeout";
    pid_t helper = startedFrom(ensured);
    EXPECT_GT(helper, 0);
    EXPECT_TRUE(processRuns(helper));
}

TEST_F(RuntimeDirectoryOnDisk, AFileThatIsNotAnOwnedSocketIsNeverReplaced) {
    ASSERT_EQ(::mkdir(scratch.path().c_str(), 0700), 0);
    std::string socketPath = scratch.path() + "/" + key + ".sock";
    std::ofstream(socketPath) << "keep me";
    ::chmod(socketPath.c_str(), 0600);
    Finished ensured = ensure(scratch.path());
    EXPECT_EQ(ensured.status, 1);
    EXPECT_EQ(ensured.err, "qor-vek-native: Refusing to replace a non-owned Unix socket\n");
    EXPECT_EQ(readFile(socketPath), "keep me");
}

}  // namespace
}  // namespace vek::e2e::runtime
