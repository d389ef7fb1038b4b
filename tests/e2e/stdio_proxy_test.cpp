// The stdio client as a controlling program drives it: framing at the end of input, the request size
// limit, a helper that dies under a request, and cancel lines, which must reach the helper while the
// request they name is still running.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "runtime_e2e.h"

namespace vek::e2e::runtime {
namespace {

std::string request(const std::string& id, const std::string& method = "getCapabilities") {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","params":{}})";
}
std::string cancel(const std::string& id) {
    return R"({"type":"cancel","id":")" + id + R"("})";
}

class StdioProxy : public IsolatedRuntimeTest {
protected:
    void TearDown() override {
        if (helper > 0) {
            ::kill(helper, SIGCONT);
        }
        IsolatedRuntimeTest::TearDown();
    }

    // Starts a client and its helper, and remembers the helper.
    std::unique_ptr<StdioClient> connectedClient(std::vector<std::string> options = {}) {
        auto client = std::make_unique<StdioClient>(std::move(options), true);
        EXPECT_TRUE(client->request("getCapabilities"));
        auto record = readyRecord(directory, key);
        helper = record ? (*record)["pid"].get<pid_t>() : -1;
        EXPECT_GT(helper, 0);
        return client;
    }

    static Json replyTo(StdioClient& client, std::chrono::milliseconds timeout = 20000ms) {
        auto line = client.readLine(timeout);
        return line ? Json::parse(*line, nullptr, false) : Json();
    }

    const std::string key = desktopKey(vekNativePath());
    pid_t helper = -1;
};

TEST_F(StdioProxy, ALastLineWithoutLineFeedStillGetsItsReply) {
    ChildOptions options;
    options.arguments = {vekNativePath()};
    ChildProcess client(options);
    ASSERT_TRUE(client.write(request("last")));
    client.closeStdin();
    auto line = client.readLine(20000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(Json::parse(*line)["id"], "last");
    EXPECT_EQ(client.wait(10000ms), 0);
}

TEST_F(StdioProxy, EmptyInputSaysHelloAndEndsCleanly) {
    Finished finished = runToEnd({vekNativePath()});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "");
}

TEST_F(StdioProxy, ALineAtTheLimitIsSentAndALongerOneFailsBeforeItIsSent) {
    auto client = connectedClient({"--max-request-bytes", "1024"});
    // 1023 bytes plus the line feed: exactly the limit.
    std::string prefix = R"({"id":")";
    std::string suffix = R"(","method":"getCapabilities","params":{}})";
    std::string fits = prefix + std::string(1023 - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(fits.size(), 1023u);
    ASSERT_TRUE(client->sendLine(fits));
    EXPECT_EQ(replyTo(*client)["id"], std::string(1023 - prefix.size() - suffix.size(), 'x'));

    std::string tooLong = prefix + std::string(1024 - prefix.size() - suffix.size(), 'y') + suffix;
    ASSERT_TRUE(client->sendLine(tooLong));
    EXPECT_EQ(client->finish(), 1);
    EXPECT_EQ(client->process().capturedStderr(), "qor-vek-native: Request exceeded helper byte limit\n");
    EXPECT_TRUE(client->unmatched().empty()) << "nothing may be answered for the long line";
}

TEST_F(StdioProxy, AnOverLongLineFailsWithoutWaitingForItsEnd) {
    auto client = connectedClient({"--max-request-bytes", "1024"});
    // No line feed and standard input stays open: the limit alone must end the client.
    ASSERT_TRUE(client->process().write(std::string(4096, 'z')));
    EXPECT_EQ(client->process().wait(10000ms), 1);
    EXPECT_EQ(client->process().capturedStderr(), "qor-vek-native: Request exceeded helper byte limit\n");
}

TEST_F(StdioProxy, AHelperKilledUnderARequestFailsTheClient) {
    auto client = connectedClient();
    // Stopped first, so that the request is certainly in flight when the helper dies.
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    ASSERT_TRUE(client->sendLine(request("doomed")));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_EQ(client->finish(), 1);
    EXPECT_EQ(client->process().capturedStderr(),
              "qor-vek-native: Shared helper closed before its operation reply\n");
    EXPECT_TRUE(client->unmatched().empty());
    EXPECT_EQ(reap(helper, 10000ms), 128 + SIGKILL);
    helper = -1;
}

// The helper is held stopped while the client is given a request and then its cancel. A client that read
// nothing while a request is in flight would keep the cancel to itself until the reply came, and the
// request would run to its end; the cancel must instead be on the helper's connection already, so that the
// helper, once it runs again, cancels the request it has just started.
TEST_F(StdioProxy, ACancelReachesTheHelperWhileItsRequestIsInFlight) {
    auto client = connectedClient();
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    ASSERT_TRUE(client->sendLine(request("running")));
    ASSERT_TRUE(client->sendLine(cancel("running")));
    // The client forwards within microseconds; nothing observable says when the bytes are queued in the
    // stopped helper's socket, so this waits generously.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(helper, SIGCONT), 0);
    Json reply = replyTo(*client);
    EXPECT_EQ(reply["id"], "running");
    EXPECT_EQ(reply["error"]["code"], "NATIVE_CANCELLED");
    EXPECT_EQ(reply["error"]["message"], "Native operation cancelled");

    // The connection goes on: the cancel got no reply of its own, and the next request is answered.
    ASSERT_TRUE(client->sendLine(request("after")));
    EXPECT_EQ(replyTo(*client)["id"], "after");
    EXPECT_EQ(client->finish(), 0);
    EXPECT_TRUE(client->unmatched().empty());
}

TEST_F(StdioProxy, ACancelForARequestStillWaitingInTheClientCancelsItWhenItIsSent) {
    auto client = connectedClient();
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    ASSERT_TRUE(client->sendLine(request("first")));
    ASSERT_TRUE(client->sendLine(request("second")));
    ASSERT_TRUE(client->sendLine(cancel("second")));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(helper, SIGCONT), 0);
    Json first = replyTo(*client);
    EXPECT_EQ(first["id"], "first");
    EXPECT_NE(first.value("error", Json::object()).value("code", ""), "NATIVE_CANCELLED");
    Json second = replyTo(*client);
    EXPECT_EQ(second["id"], "second");
    EXPECT_EQ(second["error"]["code"], "NATIVE_CANCELLED");
    EXPECT_EQ(client->finish(), 0);
}

// The helper's deadline is as long as the client's timeout and starts later (when the helper reads the
// request); the client waits the timeout plus the grace, so the helper's own timeout reply reaches it.
TEST_F(StdioProxy, ARequestPastItsDeadlineIsAnsweredWithTheHelpersTimeout) {
    auto client = connectedClient({"--timeout-ms", "1000"});
    pid_t display = displayServer();
    ASSERT_GT(display, 0);
    // listApps then waits on the application queue for an X server that does not answer.
    StoppedProcess stoppedDisplay(display);
    ASSERT_TRUE(stoppedDisplay.stopped());
    ASSERT_TRUE(client->sendLine(request("late", "listApps")));
    Json reply = replyTo(*client);
    EXPECT_EQ(reply["id"], "late");
    EXPECT_EQ(reply["error"]["code"], "NATIVE_TIMEOUT");
    EXPECT_EQ(reply["error"]["message"], "Native operation exceeded its deadline");
    ::kill(display, SIGCONT);
    ASSERT_TRUE(client->sendLine(request("after")));
    EXPECT_EQ(replyTo(*client)["id"], "after");
    EXPECT_EQ(client->finish(), 0);
}

// A stand-in for a helper that is exiting: it holds the version lock, publishes a record naming a live
// process (this test) and listens, then closes the first `silent` connections right after reading their
// hello, as a helper does that accepted a client just as its last other client left. A connection after
// those is answered as a helper would: the ready record, then one reply.
class ExitingHelper {
public:
    ExitingHelper(const std::string& directory, const std::string& key, int silent)
        : socketPath_(directory + "/" + key + ".sock"), readyPath_(directory + "/" + key + ".ready") {
        lock_ = ::open((directory + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(lock_, LOCK_EX);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        ::unlink(socketPath_.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(socketPath_.c_str(), 0600);
        ::listen(listener_, 8);
        std::string record = R"({"type":"ready","protocol":1,"runtimeKey":")" + key + R"(","pid":)" +
                             std::to_string(::getpid()) + R"(,"instanceId":"X"})";
        std::ofstream(readyPath_) << record;
        ::chmod(readyPath_.c_str(), 0600);
        server_ = std::thread([this, silent, record] { serve(silent, record); });
    }
    ~ExitingHelper() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
        ::unlink(socketPath_.c_str());
        ::unlink(readyPath_.c_str());  // it names this test's own process
        ::close(lock_);
    }
    int accepted() const { return accepted_.load(); }

private:
    static std::string readLine(int descriptor) {
        std::string line;
        char byte = 0;
        while (::read(descriptor, &byte, 1) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        return line;
    }
    void serve(int silent, const std::string& record) {
        for (;;) {
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            int number = ++accepted_;
            readLine(connection);  // the hello
            if (number > silent) {
                std::string answer = record + "\n";
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                Json request = Json::parse(readLine(connection), nullptr, false);
                if (request.is_object()) {
                    std::string reply = Json{{"id", request["id"]}, {"result", Json::object()}}.dump() + "\n";
                    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                readLine(connection);  // until the client's end
            }
            ::close(connection);
        }
    }

    std::string socketPath_;
    std::string readyPath_;
    int lock_ = -1;
    int listener_ = -1;
    std::atomic<int> accepted_{0};
    std::thread server_;
};

TEST_F(StdioProxy, AHelloMetByAClosingHelperIsTriedOnceMore) {
    {
        ExitingHelper exiting(directory, key, 1);
        StdioClient client({}, true);
        auto reply = client.request("getCapabilities", Json::object(), 20000ms);
        ASSERT_TRUE(reply);
        EXPECT_TRUE((*reply)["result"].is_object()) << reply->dump();
        EXPECT_EQ(client.finish(), 0);
        EXPECT_EQ(exiting.accepted(), 2);
    }
    // Only once: a helper that closes again is a real refusal.
    ExitingHelper refusing(directory, key, 2);
    StdioClient client({}, true);
    EXPECT_FALSE(client.request("getCapabilities", Json::object(), 20000ms));
    EXPECT_EQ(client.finish(), 1);
    EXPECT_EQ(client.process().capturedStderr(),
              "qor-vek-native: Shared helper rejected stdio client hello\n");
    EXPECT_EQ(refusing.accepted(), 2);
}

TEST_F(StdioProxy, CancelLinesGetNoReplyAndNeverStallTheClient) {
    auto client = connectedClient();
    ASSERT_TRUE(client->sendLine(cancel("nobody")));
    ASSERT_TRUE(client->sendLine(request("next")));
    EXPECT_EQ(replyTo(*client)["id"], "next");

    // A cancel as the last line of input, without a line feed: the client ends at once.
    ASSERT_TRUE(client->process().write(cancel("next")));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->finish(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
    EXPECT_TRUE(client->unmatched().empty());
}

TEST_F(StdioProxy, RequestsSentTogetherAreAnsweredOneByOneInOrder) {
    auto client = connectedClient();
    std::string batch;
    for (int index = 0; index < 20; ++index) {
        batch += request("r" + std::to_string(index)) + "\n";
    }
    ASSERT_TRUE(client->process().write(batch));
    for (int index = 0; index < 20; ++index) {
        EXPECT_EQ(replyTo(*client)["id"], "r" + std::to_string(index));
    }
    EXPECT_EQ(client->finish(), 0);
}

TEST_F(StdioProxy, OnTheDesktopItDescribesItselfAndListsTheRunningApplication) {
    FixtureApp fixture;
    auto client = connectedClient();
    auto capabilities = client->request("getCapabilities");
    ASSERT_TRUE(capabilities);
    const Json& result = (*capabilities)["result"];
    EXPECT_EQ(result["platform"], "linux");
    EXPECT_EQ(result["sessionLocked"], false) << "the testbed's display answers and nothing reports a lock";
    EXPECT_NE(std::find(result["methods"].begin(), result["methods"].end(), "listApps"),
              result["methods"].end());

    auto applications = client->request("listApps");
    ASSERT_TRUE(applications);
    ASSERT_TRUE((*applications)["result"].is_array()) << applications->dump();
    bool listed = false;
    for (const Json& application : (*applications)["result"]) {
        listed = listed || application["pid"] == fixture.pid();
    }
    EXPECT_TRUE(listed) << applications->dump();
    EXPECT_EQ(client->finish(), 0);
}

TEST_F(StdioProxy, WithoutADisplayItAnswersThatTheSessionIsUnknown) {
    // The helper inherits the client's environment; a display nobody serves is what a helper started
    // outside any desktop sees.
    ChildOptions options;
    options.arguments = {vekNativePath(), "--timeout-ms", "10000"};
    options.environment = {{"DISPLAY", ":977"}};
    ChildProcess client(options);
    ASSERT_TRUE(client.writeLine(request("capabilities")));
    ASSERT_TRUE(client.writeLine(request("apps", "listApps")));
    auto capabilities = client.readLine(20000ms);
    ASSERT_TRUE(capabilities);
    Json answer = Json::parse(*capabilities);
    EXPECT_TRUE(answer["result"]["sessionLocked"].is_null()) << *capabilities;
    EXPECT_EQ(answer["result"]["permissions"]["screenRecording"], false);
    auto applications = client.readLine(20000ms);
    ASSERT_TRUE(applications);
    Json listed = Json::parse(*applications);
    EXPECT_EQ(listed["id"], "apps");
    EXPECT_TRUE(listed.contains("result") || listed.contains("error")) << *applications;
    client.closeStdin();
    EXPECT_EQ(client.wait(10000ms), 0);
}

}  // namespace
}  // namespace vek::e2e::runtime
