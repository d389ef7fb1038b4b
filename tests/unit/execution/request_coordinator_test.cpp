/*
 * Drives the request coordinator from the client's side of a connection: a test sends JSON lines,
 * a scripted worker runs the operations, and the replies are compared as exact text. The script's
 * gate holds an operation in place while the test cancels, disconnects or sends more, and its log
 * shows which operations really ran and in what order. Oversized results hold the coordinator in
 * the writing of a reply instead. The last group puts three connections on one helper to check
 * that they take turns. Tests first wait for the state they need, since the worker runs on its own
 * thread.
 */
#include "execution/request_coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "execution_harness/coordinator_harness.h"
#include "worker/driver_outcome.h"

namespace vek {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ConnectionRecord;
using testing::Gate;
using testing::Helper;

// The parts are pasted in unescaped, so params can also be a wrong type such as "[]", but an id or
// text must not contain quotes or backslashes.
std::string request(const std::string& id, const std::string& method, const std::string& params = "{}") {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}";
}
std::string typeText(const std::string& id, const std::string& text) {
    return request(id, "typeText", R"({"text":")" + text + R"("})");
}
std::string cancelLine(const std::string& id) {
    return R"({"type":"cancel","id":")" + id + R"("})";
}
// The id "null" is written bare as JSON null, any other id in quotes. Replies are compared byte
// for byte, so the key order here, error before id, has to match the encoder's.
std::string errorLine(const std::string& id, const std::string& code, const std::string& message) {
    std::string shownID = id == "null" ? id : "\"" + id + "\"";
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("},"id":)" + shownID + "}";
}
std::string resultLine(const std::string& id, const std::string& text) {
    return R"({"id":")" + id + R"(","result":{"typed":")" + text + R"("}})";
}

// The grace and the AX timeout are short so cancellation tests finish quickly, while the
// ten-second deadline stays out of the way unless a test lowers it.
HelperConfiguration fastConfiguration() {
    HelperConfiguration configuration;
    configuration.shutdownGraceSeconds = 0.2;
    configuration.axTimeoutSeconds = 0.2f;
    configuration.timeoutSeconds = 10;
    return configuration;
}

// The worker of these tests. typeText's text picks the behaviour:
//   "wait"  blocks until `gate` opens, checking the latch (it stops when cancelled)
//   "stuck" blocks until `gate` opens and ignores cancellation
//   "big"   answers a result of `bigBytes` bytes
//   other   answers {"typed": text} at once
// screenshot answers a capture plan (or, with `screenshotWaits`, waits like "wait"); listApps fails in
// the worker. Every typeText is logged in order.
struct Script {
    Gate gate;
    bool screenshotWaits = false;
    std::size_t bigBytes = 1 << 20;
    std::mutex lock;
    std::vector<std::string> log;
    std::shared_ptr<CancellationLatch> latch;  // set once the connection exists

    // Returns a copy taken under the lock, because the worker may append while a test polls.
    std::vector<std::string> ran() {
        std::lock_guard guard(lock);
        return log;
    }

    testing::ScriptedWorker::Script forWorker(const std::string& name) {
        return [this, name](const std::string& method, const RequestParameters& params) -> DriverOutcome {
            if (method == "screenshot") {
                if (screenshotWaits) {
                    gate.wait(latch.get());
                }
                // A null plan is enough here, because the expected reply is that capture is
                // unsupported.
                return DriverOutcome::capture(nullptr);
            }
            if (method == "listApps") {
                throw NativeFailure("APP_UNAVAILABLE", "from the worker");
            }
            std::string text = params.string("text");
            {
                std::lock_guard guard(lock);
                // Logged before any blocking, so a test that sees the entry knows the operation
                // has started. The name in front tells connections apart, as in "c2:second".
                log.push_back(name + ":" + text);
            }
            if (text == "wait") {
                gate.wait(latch.get());
            } else if (text == "stuck") {
                // Waits without the latch, so a cancel cannot end it. Once the gate opens it
                // returns an ordinary result, which the coordinator must replace with the cancel
                // reason.
                gate.wait();
            } else if (text == "big") {
                return DriverOutcome::result(JSONValue(std::string(bigBytes, 'b')));
            }
            return DriverOutcome::result(JSONValue(JSONValue::Object{{"typed", JSONValue(text)}}));
        };
    }
};

class RequestCoordinatorTest : public ::testing::Test {
protected:
    std::shared_ptr<ConnectionRecord> connect(Script& script,
                                              HelperConfiguration configuration = fastConfiguration(),
                                              std::optional<double> writeTimeout = {},
                                              const std::string& name = "c") {
        // The worker reads the latch from its own thread: set it before the connection exists.
        script.latch = std::make_shared<CancellationLatch>();
        return helper.connect(configuration, script.forWorker(name), writeTimeout, script.latch);
    }

    Helper helper;
};

TEST_F(RequestCoordinatorTest, AnswersEachRequestWithItsIdAndMalformedLinesWithNullId) {
    Script script;
    auto connection = connect(script);
    Client& client = *connection->client;

    // A valid request goes first, and the same connection then takes every bad line below, so none
    // of them may close it.
    client.sendLine(typeText("1", "hello"));
    EXPECT_EQ(client.readLine(), resultLine("1", "hello"));

    struct Case {
        std::string line;
        std::string code;
        std::string id;
        std::string message;  // empty: decoder text, not checked
    };
    // The id in the reply depends on how far the line got. A line that is not an object with
    // exactly one string id, a method and params is answered with null, even where an id could be
    // picked out, as with the duplicate "a" and "b". Once that shape is accepted, later failures
    // such as params being an array carry the request's own id.
    const std::vector<Case> cases = {
        {"", "INVALID_REQUEST", "null", ""},
        {"not json", "INVALID_REQUEST", "null", ""},
        {"[1,2]", "INVALID_REQUEST", "null", "Expected exactly id, method and params"},
        {R"({"id":1,"method":"typeText","params":{}})", "INVALID_REQUEST", "null",
         "Expected exactly id, method and params"},
        {R"({"id":"a","id":"b","method":"typeText","params":{}})", "INVALID_REQUEST", "null",
         "Expected exactly id, method and params"},
        {request("2", "nope"), "UNSUPPORTED", "2", "Unsupported native operation: nope"},
        {request("3", "typeText", "[]"), "INVALID_ARGUMENT", "3", "params must be an object"},
        {request("4", "listApps"), "APP_UNAVAILABLE", "4", "from the worker"},
        {request("6", "findApps", R"({"query":"x"})"), "UNSUPPORTED", "6",
         "Application search is not supported by this helper yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        client.sendLine(c.line);
        std::optional<std::string> reply = client.readLine();
        ASSERT_TRUE(reply);
        // Decoded first because the decoder's own messages are not fixed here; the full text is
        // compared just for cases that give a message.
        JSONValue decoded = decodeJSON(*reply);
        ASSERT_TRUE(decoded["error"]["code"].string()) << *reply;
        EXPECT_EQ(*decoded["error"]["code"].string(), c.code);
        EXPECT_EQ(encodeWire(decoded["id"]), c.id == "null" ? "null" : "\"" + c.id + "\"");
        if (!c.message.empty()) {
            EXPECT_EQ(*reply, errorLine(c.id, c.code, c.message));
        }
    }
    // A screenshot carries diagnostics before its reply.
    client.sendLine(request("7", "screenshot", R"({"appHandle":"h"})"));
    std::vector<std::string> stages;
    // Collects stages until the first line that is not a diagnostic, which has to be the reply.
    for (;;) {
        std::optional<std::string> line = client.readLine();
        ASSERT_TRUE(line);
        JSONValue decoded = decodeJSON(*line);
        if (decoded["type"] == JSONValue("diagnostic")) {
            stages.push_back(*decoded["stage"].string());
            continue;
        }
        EXPECT_EQ(*line, errorLine("7", "UNSUPPORTED", "Window capture is not supported by this helper yet"));
        break;
    }
    // worker.end comes before helper.failed: the worker returned normally, and the request failed
    // afterwards on the empty capture plan.
    EXPECT_EQ(stages, (std::vector<std::string>{"helper.received", "worker.begin", "worker.end",
                                                "helper.failed", "response.encode.begin",
                                                "response.encode.end", "response.write.begin"}));
    // This stage can only follow the reply it reports on, so it is read separately. Leaving it
    // unread would put it in front of any later reply.
    EXPECT_EQ(decodeJSON(*client.readLine())["stage"], JSONValue("response.write.end"));
}

TEST_F(RequestCoordinatorTest, CancelLineCancelsTheActiveRequestOnceAndUnknownIdsDoNothing) {
    Script script;
    auto connection = connect(script);
    Client& client = *connection->client;

    client.sendLine(cancelLine("nobody"));
    client.sendLine(typeText("1", "wait"));
    client.sendLine(cancelLine("1"));
    // A second answer caused by this repeat would be read below in place of the reply to request
    // 2.
    client.sendLine(cancelLine("1"));
    EXPECT_EQ(client.readLine(), errorLine("1", "NATIVE_CANCELLED", "Native operation cancelled"));
    // Nothing else was answered: the next line belongs to the next request.
    client.sendLine(typeText("2", "after"));
    EXPECT_EQ(client.readLine(), resultLine("2", "after"));
    // Cancelling one request must not leave the connection's latch set, whereas a disconnect does
    // set it.
    EXPECT_FALSE(connection->latch->isCancelled());
}

TEST_F(RequestCoordinatorTest, DeadlineAnswersTimeout) {
    Script script;
    HelperConfiguration configuration = fastConfiguration();
    // No cancel is sent, so this deadline is the one thing that can end the waiting operation.
    configuration.timeoutSeconds = 0.1;
    auto connection = connect(script, configuration);
    connection->client->sendLine(typeText("1", "wait"));
    EXPECT_EQ(connection->client->readLine(),
              errorLine("1", "NATIVE_TIMEOUT", "Native operation exceeded its deadline"));
}

TEST_F(RequestCoordinatorTest, ScreenshotDeadlineIsTheShorterOfItsOwnAndTheRequestTimeout) {
    // Each row sets one bound to 0.1 s and the other to 30 s. Using the wrong one would take
    // longer than the ten seconds the loop below allows for the reply.
    struct Case {
        const char* what;
        double timeoutSeconds;
        double screenshotTimeoutSeconds;
    } cases[] = {
        {"the screenshot timeout is shorter", 30, 0.1},
        {"the request timeout is shorter", 0.1, 30},
    };
    for (const auto& c : cases) {
        Script script;
        script.screenshotWaits = true;
        HelperConfiguration configuration = fastConfiguration();
        configuration.timeoutSeconds = c.timeoutSeconds;
        configuration.screenshotTimeoutSeconds = c.screenshotTimeoutSeconds;
        auto connection = connect(script, configuration);
        connection->client->sendLine(request("1", "screenshot"));
        // Diagnostics of the screenshot trace come first; the reply must come long before the longer bound.
        std::optional<std::string> reply;
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            reply = connection->client->readLine(10s);
            // An empty reply means the stream ended or the wait ran out; it leaves the loop and
            // fails the comparison below.
            if (!reply || reply->find(R"("type":"diagnostic")") == std::string::npos) {
                break;
            }
        }
        EXPECT_EQ(reply, errorLine("1", "NATIVE_TIMEOUT", "Native operation exceeded its deadline"))
            << c.what;
        // Lets go of a worker that may still be waiting on the gate before this round's script is
        // destroyed.
        script.gate.open();
    }
}

// A reply that does not fit the socket buffer keeps the coordinator in "replying" until the client reads.
class ReplyingTest : public RequestCoordinatorTest {
protected:
    void SetUp() override {
        script.bigBytes = 4 << 20;
        // The 30 s write timeout is long enough that a stuck reply is ended by what each test
        // does, not by the timeout.
        connection = connect(script, fastConfiguration(), 30.0);
        connection->client->sendLine(typeText("1", "big"));
        // Readable bytes prove that the reply has begun. Without this wait, later lines could
        // arrive while the operation is still running, which is a different state.
        ASSERT_TRUE(connection->client->readable(5s));  // the write has begun and is stuck on the full buffer
    }
    void expectBigReply() {
        std::optional<std::string> line = connection->client->readLine();
        ASSERT_TRUE(line);
        // The 22 extra bytes are the 20 of {"id":"1","result":" in front of the text and the
        // closing quote and brace after it.
        EXPECT_EQ(line->size(), (4u << 20) + 22);
        EXPECT_EQ(line->substr(0, 20), R"({"id":"1","result":")");
    }
    Script script;
    std::shared_ptr<ConnectionRecord> connection;
};

TEST_F(ReplyingTest, RequestSentWhileTheReplyIsWrittenIsAnsweredAfterIt) {
    connection->client->sendLine(typeText("2", "next"));
    // Reading the big reply is what frees the socket buffer, so request 2 can start only from here
    // on.
    expectBigReply();
    EXPECT_EQ(connection->client->readLine(), resultLine("2", "next"));
}

TEST_F(ReplyingTest, CancelOfTheParkedRequestAnswersCancelledOnceItStarts) {
    connection->client->sendLine(typeText("2", "next"));
    // Request 2 has not started, so the cancel has to be remembered with the parked frame and
    // applied when its turn comes.
    connection->client->sendLine(cancelLine("2"));
    std::this_thread::sleep_for(50ms);  // both lines reach the coordinator before the reply drains
    expectBigReply();
    EXPECT_EQ(connection->client->readLine(),
              errorLine("2", "NATIVE_CANCELLED", "Native operation cancelled"));
}

TEST_F(ReplyingTest, AThirdFrameClosesTheConnectionAndTheParkedFrameNeverRuns) {
    connection->client->sendLine(typeText("2", "parked"));
    // One request is being answered and one is parked; a third frame has no place to wait, so the
    // connection is closed instead of buffering more.
    connection->client->sendLine(typeText("3", "third"));
    ASSERT_TRUE(connection->waitClosed());  // the reply is drained by nobody: the write ends with the close
    EXPECT_TRUE(connection->client->ended());
    // The log holds just the first operation, so closing also discards the parked request.
    EXPECT_EQ(script.ran(), std::vector<std::string>{"c:big"});
    EXPECT_EQ(connection->closeCount.load(), 1);
}

TEST_F(ReplyingTest, CancelledRequestWhoseReplyStaysBlockedIsClosedAfterTheGrace) {
    auto started = std::chrono::steady_clock::now();
    // The operation has already finished and just its reply is stuck, so after the 0.2 s grace the
    // connection is closed.
    connection->client->sendLine(cancelLine("1"));
    ASSERT_TRUE(connection->waitClosed(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the grace, not the 30 s write timeout
    // A client that does not read must not be reported as an unresponsive operation, which would
    // be fatal for the whole helper.
    EXPECT_TRUE(helper.fatalCalls().empty());
    EXPECT_EQ(connection->worker->shutdowns.load(), 1);
}

TEST_F(RequestCoordinatorTest, ResponseLimitSendsASmallErrorThenCloses) {
    Script script;
    script.bigBytes = 2000;
    HelperConfiguration configuration = fastConfiguration();
    // The result needs 2000 + 22 bytes and is over this limit, while the error line that replaces
    // it fits.
    configuration.maxResponseBytes = 1024;
    auto connection = connect(script, configuration);
    connection->client->sendLine(typeText("1", "big"));
    EXPECT_EQ(connection->client->readLine(),
              errorLine("1", "NATIVE_RESPONSE_LIMIT", "Reply exceeded helper byte limit"));
    EXPECT_TRUE(connection->client->ended());
    EXPECT_TRUE(connection->waitClosed());
}

TEST_F(RequestCoordinatorTest, OperationThatIgnoresCancellationIsReportedUnresponsiveOnce) {
    Script script;
    auto connection = connect(script);
    connection->client->sendLine(typeText("1", "stuck"));
    // The cancel must meet a running operation; sent too early, it could be answered without the
    // operation ever blocking.
    while (script.ran().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    connection->client->sendLine(cancelLine("1"));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (helper.fatalCalls().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);  // a second report would come by now
    // Copied after the extra wait, so the size check also covers a repeated report.
    auto fatal = helper.fatalCalls();
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].first, NativeFailure::unresponsive());
    // This must be the grace: axTimeoutSeconds is a float, and 0.2f widened to double is about
    // 0.200000003, which this comparison rejects.
    EXPECT_DOUBLE_EQ(fatal[0].second, 0.2);
    // The operation still ends in the cancellation reason, not its own result.
    script.gate.open();
    EXPECT_EQ(connection->client->readLine(),
              errorLine("1", "NATIVE_CANCELLED", "Native operation cancelled"));
}

TEST_F(RequestCoordinatorTest, DisconnectMidRequestCancelsAndClosesOnlyAfterTheTaskEnded) {
    Script script;
    auto connection = connect(script);
    connection->client->sendLine(typeText("1", "stuck"));
    // The disconnect has to come while the operation runs, because the test is about closing being
    // held back by it.
    while (script.ran().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    connection->client->closeSocket();
    // The operation ignores the latch and still holds the gate, so the connection must remain open
    // although the client has gone.
    EXPECT_FALSE(connection->waitClosed(150ms));
    EXPECT_TRUE(connection->latch->isCancelled());
    // The worker may be shut down only after its operation has returned, so the count stays 0
    // until the gate opens.
    EXPECT_EQ(connection->worker->shutdowns.load(), 0);
    script.gate.open();
    ASSERT_TRUE(connection->waitClosed());
    EXPECT_EQ(connection->worker->shutdowns.load(), 1);
    EXPECT_EQ(connection->closeCount.load(), 1);
}

TEST_F(RequestCoordinatorTest, UnterminatedLastLineIsARequestBeforeTheEnd) {
    Script script;
    auto connection = connect(script);
    connection->client->send(typeText("1", "last"));
    // Just the sending side is closed, so the client can still read and would notice a reply that
    // was not dropped.
    connection->client->shutdownWriting();
    // The request is cancelled by the end of stream; its reply is dropped and the connection closes.
    ASSERT_TRUE(connection->waitClosed());
    EXPECT_TRUE(connection->client->ended());
}

TEST_F(RequestCoordinatorTest, RequestOverTheByteLimitClosesTheConnection) {
    Script script;
    HelperConfiguration configuration = fastConfiguration();
    configuration.maxRequestBytes = 1024;
    auto connection = connect(script, configuration);
    // The text alone is 1100 bytes, over the 1024 limit. No error line is sent for it: the client
    // sees just the end of the stream.
    connection->client->sendLine(typeText("1", std::string(1100, 'x')));
    ASSERT_TRUE(connection->waitClosed());
    EXPECT_TRUE(connection->client->ended());
    EXPECT_TRUE(script.ran().empty());
}

// Three connections share the slot.
class SchedulingTest : public RequestCoordinatorTest {
protected:
    // Leaves every test with the same start: c1 runs and is held by the gate, c2 waits first and
    // c3 second.
    void SetUp() override {
        script.latch = std::make_shared<CancellationLatch>();
        for (int i = 0; i < 3; ++i) {
            connections.push_back(helper.connect(fastConfiguration(),
                                                 script.forWorker("c" + std::to_string(i + 1)), {},
                                                 i == 0 ? script.latch : nullptr));
        }
        connections[0]->client->sendLine(typeText("a", "stuck"));
        // c1 must hold the slot before the others send, otherwise one of them could take it.
        while (script.ran().empty()) {
            std::this_thread::sleep_for(1ms);
        }
        connections[1]->client->sendLine(typeText("b", "second"));
        // Without this wait b and c would race on separate sockets and their arrival order would
        // not be fixed.
        waitForWaiting(1);
        connections[2]->client->sendLine(typeText("c", "third"));
        waitForWaiting(2);
    }
    void waitForWaiting(std::size_t count) {
        // Waits for the exact count, so it is called after each single request and not once for
        // both.
        while (helper.waitingCount() != count) {
            std::this_thread::sleep_for(1ms);
        }
    }
    Script script;
    std::vector<std::shared_ptr<ConnectionRecord>> connections;
};

TEST_F(SchedulingTest, OperationsOfAllConnectionsRunOneAtATimeInArrivalOrder) {
    // c2 and c3 are already queued here, so their absence from the log shows that waiting requests
    // do not run.
    EXPECT_EQ(script.ran(), std::vector<std::string>{"c1:stuck"});
    script.gate.open();
    EXPECT_EQ(connections[0]->client->readLine(), resultLine("a", "stuck"));
    EXPECT_EQ(connections[1]->client->readLine(), resultLine("b", "second"));
    EXPECT_EQ(connections[2]->client->readLine(), resultLine("c", "third"));
    // The replies arrive on separate sockets and say nothing about order between connections; the
    // shared log does.
    EXPECT_EQ(script.ran(), (std::vector<std::string>{"c1:stuck", "c2:second", "c3:third"}));
}

TEST_F(SchedulingTest, WithdrawnWaiterAnswersAtOnceAndTheOthersKeepOrder) {
    connections[1]->client->sendLine(cancelLine("b"));
    // The gate is still shut, so this reply shows that a waiter is answered without waiting for
    // the slot.
    EXPECT_EQ(connections[1]->client->readLine(),
              errorLine("b", "NATIVE_CANCELLED", "Native operation cancelled"));
    EXPECT_EQ(helper.waitingCount(), 1u);
    script.gate.open();
    EXPECT_EQ(connections[0]->client->readLine(), resultLine("a", "stuck"));
    EXPECT_EQ(connections[2]->client->readLine(), resultLine("c", "third"));
    // c2 never appears: a withdrawn request does not reach the worker, and c3 moves up to take its
    // turn.
    EXPECT_EQ(script.ran(), (std::vector<std::string>{"c1:stuck", "c3:third"}));
}

TEST_F(SchedulingTest, DisconnectOfAWaiterWithdrawsItWithoutReply) {
    connections[1]->client->closeSocket();
    // c1 still holds the slot at this point, so closing a waiting connection must not depend on
    // the running operation.
    ASSERT_TRUE(connections[1]->waitClosed());
    EXPECT_EQ(helper.waitingCount(), 1u);
    script.gate.open();
    // c3 getting its turn shows that the withdrawn waiter left no gap that blocks the queue.
    EXPECT_EQ(connections[2]->client->readLine(), resultLine("c", "third"));
    EXPECT_EQ(script.ran(), (std::vector<std::string>{"c1:stuck", "c3:third"}));
}

}  // namespace
}  // namespace vek
