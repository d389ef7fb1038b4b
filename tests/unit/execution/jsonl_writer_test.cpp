#include "execution/jsonl_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <string>
#include <thread>

#include "capture/screenshot_trace.h"
#include "execution/event_loop.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

class WriterRun {
public:
    explicit WriterRun(std::int64_t limit) : thread_([this] { loop.run(); }) {
        int descriptors[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors);
        channel = SharedSocket::adopt(descriptors[0]);
        peer = descriptors[1];
        writer = std::make_unique<JSONLWriter>(limit, channel, 5.0);
    }
    ~WriterRun() {
        writer.reset();
        ::close(peer);
        loop.stop();
        thread_.join();
    }

    // Writes on the main context and returns "" or the failure's code.
    std::string write(JSONValue value, std::optional<ScreenshotTrace> trace = {}) {
        std::promise<std::string> outcome;
        asio::co_spawn(
            loop.executor(),
            [&]() -> asio::awaitable<void> {
                std::string code;
                try {
                    JSONLWriter::StageDiagnostics stages;
                    if (trace) {
                        stages = [trace](std::string_view stage) { return trace->diagnosticValue(stage); };
                    }
                    auto writing = writer->write(value, std::move(stages));
                    co_await std::move(writing);
                } catch (const NativeFailure& failure) {
                    code = failure.code();
                }
                outcome.set_value(code);
            },
            asio::detached);
        return outcome.get_future().get();
    }

    // Everything written so far, once the writer's queue is idle.
    std::string drain() {
        writer.reset();  // joins the output queue
        std::string all;
        char chunk[65536];
        for (;;) {
            ssize_t count = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (count <= 0) {
                return all;
            }
            all.append(chunk, static_cast<std::size_t>(count));
        }
    }

    EventLoop loop;
    std::shared_ptr<SharedSocket> channel;
    std::unique_ptr<JSONLWriter> writer;
    int peer;

private:
    std::thread thread_;
};

TEST(JSONLWriter, LineOfExactlyTheLimitIsWrittenAndOneByteMoreIsNot) {
    // {"k":"xxx…"} plus its line feed: 9 bytes of frame around the text.
    WriterRun run(1024);
    EXPECT_EQ(run.write(JSONValue(JSONValue::Object{{"k", JSONValue(std::string(1015, 'x'))}})), "");
    EXPECT_EQ(run.write(JSONValue(JSONValue::Object{{"k", JSONValue(std::string(1016, 'x'))}})),
              "NATIVE_RESPONSE_LIMIT");
    EXPECT_EQ(run.drain(), "{\"k\":\"" + std::string(1015, 'x') + "\"}\n");
}

TEST(JSONLWriter, TraceStagesSurroundTheReplyAndOnlyTheFirstGoesOutWhenItIsTooLong) {
    auto stages = [](const std::string& written) {
        std::vector<std::string> found;
        std::size_t start = 0;
        for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
            JSONValue line = decodeJSON(written.substr(start, end - start));
            found.push_back(line["stage"].string() ? *line["stage"].string() : "reply");
        }
        return found;
    };
    {
        WriterRun run(4096);
        ScreenshotTrace trace("r1", std::chrono::steady_clock::now());
        EXPECT_EQ(run.write(JSONValue(JSONValue::Object{{"id", JSONValue("r1")}}), trace), "");
        EXPECT_EQ(stages(run.drain()),
                  (std::vector<std::string>{"response.encode.begin", "response.encode.end",
                                            "response.write.begin", "reply", "response.write.end"}));
    }
    {
        WriterRun run(1024);
        ScreenshotTrace trace("r1", std::chrono::steady_clock::now());
        EXPECT_EQ(run.write(JSONValue(std::string(2000, 'x')), trace), "NATIVE_RESPONSE_LIMIT");
        EXPECT_EQ(stages(run.drain()), std::vector<std::string>{"response.encode.begin"});
    }
}

TEST(JSONLWriter, DiagnosticsAndRepliesLeaveInQueueOrderAndAClosedChannelFailsTheReply) {
    WriterRun run(4096);
    run.writer->diagnostic(JSONValue(JSONValue::Object{{"n", JSONValue(1)}}));
    EXPECT_EQ(run.write(JSONValue(JSONValue::Object{{"n", JSONValue(2)}})), "");
    run.channel->close();
    run.writer->diagnostic(JSONValue(JSONValue::Object{{"n", JSONValue(3)}}));  // dropped silently
    EXPECT_EQ(run.write(JSONValue(JSONValue::Object{{"n", JSONValue(4)}})), "NATIVE_IO");
    EXPECT_EQ(run.drain(), "{\"n\":1}\n{\"n\":2}\n");
}

// A short reply goes out from the main context when nothing is queued; it must still never overtake a line
// queued before it, nor let one queued after it into its middle when the socket takes only part of it.
TEST(JSONLWriter, AShortReplyKeepsItsPlaceBehindQueuedLinesAndAheadOfLaterOnes) {
    const std::string big(1 << 20, 'b');  // more than the socket holds while the peer does not read
    const JSONValue reply(JSONValue::Object{{"id", JSONValue("r")}});
    struct Case {
        const char* name;
        bool queuedBefore;  // a diagnostic stuck on the peer is queued before the reply, else raw bytes fill
                            // the socket so the reply is sent from the queue
    };
    for (const Case& test : {Case{"behind a queued line", true}, Case{"socket full", false}}) {
        SCOPED_TRACE(test.name);
        WriterRun run(4 << 20);
        std::string expected;
        if (test.queuedBefore) {
            run.writer->diagnostic(JSONValue(big));
            expected = "\"" + big + "\"\n";
        } else {
            std::size_t filled = run.channel->writeAvailable(big + "\n");
            ASSERT_LT(filled, big.size());
            expected = big.substr(0, filled);
        }
        auto replied = std::async(std::launch::async, [&] { return run.write(reply); });
        if (!test.queuedBefore) {
            // Give the reply time to be queued, then queue a line behind it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            run.writer->diagnostic(JSONValue(JSONValue::Object{{"n", JSONValue(2)}}));
        }
        std::string received;
        char chunk[65536];
        std::string tail = test.queuedBefore ? "{\"id\":\"r\"}\n" : "{\"id\":\"r\"}\n{\"n\":2}\n";
        while (received.size() < expected.size() + tail.size()) {
            ssize_t count = ::read(run.peer, chunk, sizeof chunk);
            ASSERT_GT(count, 0);
            received.append(chunk, static_cast<std::size_t>(count));
        }
        EXPECT_EQ(replied.get(), "");
        EXPECT_TRUE(received == expected + tail) << received.substr(expected.size());
    }
}

TEST(JSONLWriter, ValueWithoutJSONTextFailsAsAnEncodingFailure) {
    WriterRun run(4096);
    EXPECT_EQ(run.write(JSONValue(std::numeric_limits<double>::infinity())), "NATIVE_IO");
}

}  // namespace
}  // namespace vek
