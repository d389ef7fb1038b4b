/*
 * Checks JSONLInput over a real socketpair, with the test writing at one end and the input reading
 * at the other. What it reads comes back through three callbacks, for a frame, for end of stream
 * and for a failure, which store what they got under one mutex and wake the waiting test. Before
 * looking at these records, a test either waits for the ending or destroys the input, which joins
 * its loop.
 */
#include "execution/jsonl_input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/cancellation_latch.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

// Runs one input over a socketpair and records what its callbacks saw.
class InputRun {
public:
    explicit InputRun(std::int64_t limit) {
        int descriptors[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors);
        channel = SharedSocket::adopt(descriptors[0]);
        peer = descriptors[1];
        input = std::make_unique<JSONLInput>(limit, latch, channel);
    }
    ~InputRun() {
        // Must come first: lock, changed and frames are declared after input, so they would
        // otherwise be destroyed before it while its callbacks can still use them.
        input.reset();
        if (peer >= 0) {
            ::close(peer);
        }
    }
    void start() {
        input->start(
            [this](std::string frame) {
                std::lock_guard guard(lock);
                frames.push_back(std::move(frame));
                changed.notify_all();
            },
            [this] { finish("eof"); },
            [this](NativeFailure failure) { finish(failure.code() + ": " + failure.message()); });
    }
    void send(const std::string& data) const { (void)!::write(peer, data.data(), data.size()); }
    void closePeer() {
        ::close(peer);
        // Keeps the destructor from closing the same descriptor number a second time.
        peer = -1;
    }
    std::string waitForEnd() {
        std::unique_lock guard(lock);
        // On timeout this returns an empty string, so a missing ending fails the comparison after
        // ten seconds instead of hanging.
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return !ending.empty(); });
        return ending;
    }
    std::vector<std::string> waitForFrames(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return frames.size() >= count; });
        return frames;
    }

    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    std::shared_ptr<SharedSocket> channel;
    std::unique_ptr<JSONLInput> input;
    int peer = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;
    std::string ending;
    int endings = 0;

private:
    void finish(std::string how) {
        std::lock_guard guard(lock);
        // ending keeps just the latest text, so this count is what reveals a second callback.
        ++endings;
        ending = std::move(how);
        changed.notify_all();
    }
};

TEST(JSONLInput, FramesUpToTheLimitPassAndOneByteMoreFails) {
    {
        InputRun run(1024);
        run.start();
        // 1023 bytes plus the line feed make exactly 1024: the line feed counts towards the limit.
        run.send(std::string(1023, 'a') + "\n");
        run.closePeer();
        EXPECT_EQ(run.waitForEnd(), "eof");
        EXPECT_EQ(run.frames, std::vector<std::string>{std::string(1023, 'a')});
    }
    {
        InputRun run(1024);
        run.start();
        // 1024 + 1 = 1025 bytes is over the limit, yet the short frame ahead of it is still
        // delivered.
        run.send("ok\n" + std::string(1024, 'a') + "\n");
        EXPECT_EQ(run.waitForEnd(), "NATIVE_REQUEST_LIMIT: Request exceeded helper byte limit");
        EXPECT_EQ(run.frames, std::vector<std::string>{"ok"});
    }
    {
        // No line feed at all: noticed after limit + 1 bytes, without waiting for more.
        InputRun run(1024);
        run.start();
        run.send(std::string(5000, 'a'));
        EXPECT_EQ(run.waitForEnd(), "NATIVE_REQUEST_LIMIT: Request exceeded helper byte limit");
        EXPECT_TRUE(run.frames.empty());
    }
}

TEST(JSONLInput, SeveralFramesInOneReadEmptyLinesAndAnUnterminatedLastLine) {
    InputRun run(1024);
    run.start();
    run.send("one\n\ntwo\nabc");
    run.closePeer();
    EXPECT_EQ(run.waitForEnd(), "eof");
    EXPECT_EQ(run.frames, (std::vector<std::string>{"one", "", "two", "abc"}));
    EXPECT_EQ(run.endings, 1);
}

TEST(JSONLInput, SetLatchStopsTheLoopWithoutCallbacks) {
    InputRun run(1024);
    run.start();
    run.send("first\n");
    // Without this wait the latch could be set before the first frame is delivered, and the list
    // could come out empty.
    run.waitForFrames(1);
    run.latch->cancel();
    run.send("second\n");  // wakes the loop, which sees the latch before delivering
    run.closePeer();
    run.input.reset();  // joins the loop
    EXPECT_EQ(run.endings, 0);
    EXPECT_EQ(run.frames, std::vector<std::string>{"first"});
}

TEST(JSONLInput, ClosingTheChannelEndsABlockedReadAsEndOfStream) {
    InputRun run(1024);
    run.start();
    // The peer stays open, so the end can only come from this close.
    run.channel->close();
    EXPECT_EQ(run.waitForEnd(), "eof");
    EXPECT_EQ(run.endings, 1);
}

}  // namespace
}  // namespace vek
