#include "shared_helper/native_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vek {
namespace {

// No main loop runs in this test at all, as in a helper whose main loop is stuck: the signals still
// arrive, each one, on the signals thread.
TEST(NativeSignals, SignalsArriveOnTheirOwnThreadWithoutAnyMainLoop) {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<int> received;
    std::vector<std::thread::id> threads;
    auto waitFor = [&](std::size_t count) {
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(10), [&] { return received.size() >= count; });
    };
    {
        NativeSignals signals([&](int signal) {
            std::lock_guard guard(lock);
            received.push_back(signal);
            threads.push_back(std::this_thread::get_id());
            arrived.notify_all();
        });
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(waitFor(1));
        // Armed again: a second signal is handled too, never by its default action.
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(waitFor(2));
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vek
