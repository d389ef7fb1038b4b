// The stdio client as a controlling program drives it: framing at the end of input, the request size
// limit, a helper that dies under a request, and cancel lines, which must reach the helper while the
// request they name is still running.
#include <algorithm>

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

class StdioProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testbedIsolated()) {
            GTEST_SKIP() << "needs scripts/testbed's private runtime directory";
        }
        ASSERT_TRUE(subreaper);
        emptyRuntimeDirectory(directory);
    }
    void TearDown() override {
        if (helper > 0) {
            ::kill(helper, SIGCONT);
        }
        if (testbedIsolated()) {
            emptyRuntimeDirectory(directory);
        }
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

    const std::string directory = defaultDirectory();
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
