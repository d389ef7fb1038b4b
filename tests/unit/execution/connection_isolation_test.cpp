// Misbehaving clients must cost their own connection only: a peer that stops reading, sends garbage,
// floods or vanishes mid-request never blocks another connection, never loses another connection's
// replies, and leaves no thread or descriptor behind.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "execution/native_deadline.h"
#include "execution_harness/coordinator_harness.h"
#include "worker/driver_outcome.h"

namespace vek {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionRecord;
using testing::Helper;

testing::ScriptedWorker::Script echoWorker() {
    return [](const std::string&, const RequestParameters& params) {
        std::string text = params.string("text");
        if (text == "big") {
            return DriverOutcome::result(JSONValue(std::string(4 << 20, 'b')));
        }
        return DriverOutcome::result(JSONValue(JSONValue::Object{{"typed", JSONValue(text)}}));
    };
}

std::string typeText(const std::string& id, const std::string& text) {
    return R"({"id":")" + id + R"(","method":"typeText","params":{"text":")" + text + R"("}})";
}

TEST(ConnectionIsolation, MisbehavingPeersNeitherBlockNorRobOthersAndLeaveNothingBehind) {
    // The process-wide pool and its timer machinery (epoll, eventfd, timerfd) live for the whole run:
    // start them before counting.
    NativeDeadline::start(0, [] {})->cancel();
    std::size_t descriptorsBefore = testing::openDescriptors();
    std::size_t threadsBefore = testing::runningThreads();
    {
        Helper helper;
        HelperConfiguration configuration;
        configuration.shutdownGraceSeconds = 1;
        configuration.maxRequestBytes = 4096;

        auto good = helper.connect(configuration, echoWorker());
        auto stalled = helper.connect(configuration, echoWorker());
        auto garbage = helper.connect(configuration, echoWorker());
        auto flood = helper.connect(configuration, echoWorker());
        auto vanished = helper.connect(configuration, echoWorker());

        // Stops reading: its 4 MiB reply sits in a full socket buffer.
        stalled->client->sendLine(typeText("s", "big"));
        ASSERT_TRUE(stalled->client->readable(5s));
        // Garbage without a line feed beyond the request limit.
        garbage->client->send(std::string(8192, '\x7f'));
        // Many requests at once: a protocol violation.
        std::string burst;
        for (int i = 0; i < 50; ++i) {
            burst += typeText("f" + std::to_string(i), "x") + "\n";
        }
        flood->client->send(burst);
        // Vanishes with a request in flight.
        vanished->client->sendLine(typeText("v", "gone"));
        vanished->client->closeSocket();

        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {
            std::string id = "g" + std::to_string(i);
            good->client->sendLine(typeText(id, "ok"));
            ASSERT_EQ(good->client->readLine(5s), R"({"id":")" + id + R"(","result":{"typed":"ok"}})");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // nobody waited for the stalled writer

        EXPECT_TRUE(garbage->waitClosed());
        EXPECT_TRUE(flood->waitClosed());
        EXPECT_TRUE(vanished->waitClosed());
        EXPECT_TRUE(garbage->client->ended());

        // The server closes the rest; the stalled reply ends with the socket.
        helper.closeAll();
        EXPECT_TRUE(good->waitClosed());
        EXPECT_TRUE(stalled->waitClosed());
        EXPECT_EQ(helper.coordinatorCount(), 0u);
        for (auto* record : {&good, &stalled, &garbage, &flood, &vanished}) {
            EXPECT_EQ((*record)->closeCount.load(), 1);
            EXPECT_EQ((*record)->worker->shutdowns.load(), 1);
        }
    }
    EXPECT_EQ(testing::openDescriptors(), descriptorsBefore);
    EXPECT_EQ(testing::runningThreads(), threadsBefore);
}

}  // namespace
}  // namespace vek
