/*
 * Exercises the register of connected clients that decides how long a helper may take to shut down
 * and when it may end. Clients enter with add, may get their own grace through configure and leave
 * with remove. The helper ends through finishIfEmpty once no client is left, or is told to stop by
 * abort, whose status finishIfEmpty then hands out.
 */
#include "shared_helper/shared_helper_lifetime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/cancellation_latch.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

// One client as the lifetime sees it, a channel and a latch, plus the raw other end with which a
// test observes the channel closing. The destructor closes just that raw end, because the channel
// has adopted the first descriptor.
struct Connection {
    Connection() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        channel = SharedSocket::adopt(pair[0]);
        peer = pair[1];
    }
    ~Connection() { ::close(peer); }
    std::shared_ptr<SharedSocket> channel;
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    int peer;
};

TEST(SharedHelperLifetime, GraceIsTheLargestClientGraceOrTheStartupTimeoutWithoutClients) {
    SharedHelperLifetime lifetime(7.0);
    EXPECT_EQ(lifetime.shutdownGrace(), 7.0);
    Connection first;
    Connection second;
    ASSERT_TRUE(lifetime.add(1, first.channel, first.latch));
    ASSERT_TRUE(lifetime.add(2, second.channel, second.latch));
    EXPECT_EQ(lifetime.shutdownGrace(), 7.0) << "a client in its hello has the startup timeout as grace";
    lifetime.configure(1, 2.0);
    lifetime.configure(2, 5.0);
    lifetime.configure(99, 100.0);  // unknown ids are ignored
    EXPECT_EQ(lifetime.shutdownGrace(), 5.0);
    lifetime.remove(2);
    // With the 5.0 client gone the maximum is taken again over those left, here 2.0.
    EXPECT_EQ(lifetime.shutdownGrace(), 2.0);
}

TEST(SharedHelperLifetime, EndsOnlyWhenEmptyAndThenAcceptsNoOne) {
    SharedHelperLifetime lifetime(1.0);
    Connection client;
    ASSERT_TRUE(lifetime.add(1, client.channel, client.latch));
    EXPECT_FALSE(lifetime.finishIfEmpty());
    EXPECT_FALSE(lifetime.isStopping());
    lifetime.remove(1);
    EXPECT_EQ(lifetime.finishIfEmpty(), 0);
    EXPECT_TRUE(lifetime.isStopping());
    Connection late;
    // Finishing and refusing newcomers go together, so a late client cannot join a helper that has
    // already decided to end.
    EXPECT_FALSE(lifetime.add(2, late.channel, late.latch));
    EXPECT_EQ(lifetime.clientCount(), 0u);
}

TEST(SharedHelperLifetime, AbortCancelsAndClosesEveryClientOnceAndKeepsTheFirstStatus) {
    SharedHelperLifetime lifetime(1.0);
    Connection first;
    Connection second;
    lifetime.add(1, first.channel, first.latch);
    lifetime.add(2, second.channel, second.latch);
    EXPECT_TRUE(lifetime.abort(143));
    EXPECT_FALSE(lifetime.abort(1)) << "only the first stop counts";
    for (Connection* client : {&first, &second}) {
        EXPECT_TRUE(client->latch->isCancelled());
        EXPECT_TRUE(client->channel->isStopped());
        char byte;
        // A read of 0 bytes is end of stream; were the channel still open, this blocking read
        // would hang instead.
        EXPECT_EQ(::read(client->peer, &byte, 1), 0) << "the peer sees the connection end";
    }
    // Clients stay registered until each connection reports its end.
    EXPECT_EQ(lifetime.clientCount(), 2u);
    EXPECT_FALSE(lifetime.finishIfEmpty());
    lifetime.remove(1);
    lifetime.remove(2);
    // The status is still 143, since the later abort(1) was refused.
    EXPECT_EQ(lifetime.finishIfEmpty(), 143);
}

}  // namespace
}  // namespace vek
