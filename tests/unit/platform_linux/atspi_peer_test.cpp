// The direct connection with several bursts in flight, against a small server on a Unix socket that answers
// each call with its own object path, in the order the calls came.
#include "platform/linux/atspi_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vek {
namespace {

// Serves a single connection on its own thread. The socket listens before the constructor returns,
// so a client may connect at once, even if the thread has not reached accept yet.
class Server {
public:
    enum class Mode { answer, closeAfterCalls };

    Server(Mode mode, std::size_t calls) : mode_(mode), calls_(calls) {
        // Process id and counter keep the path unique between parallel runs and between servers of
        // one run; bind fails on a path that already exists.
        path_ = std::filesystem::temp_directory_path() /
                ("vek-peer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        // ADD_FAILURE records the problem and carries on; the ASSERT macros return from the
        // function and cannot be used in a constructor.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 1) != 0) {
            ADD_FAILURE() << "cannot listen on " << path_;
        }
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still waiting in accept. Once a client is connected, the join
    // waits until serve() sees that connection end, so tests declare the server before the peer:
    // the peer is then destroyed first.
    ~Server() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        std::filesystem::remove(path_);
    }
    std::string address() const { return "unix:path=" + path_.string(); }

private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        // Bytes received but not yet used. A read may end in the middle of a line or message, so
        // whatever is incomplete stays here for the next round.
        std::string in;
        char chunk[4096];
        bool begun = false;
        std::size_t seen = 0;
        while (true) {
            ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
            if (got <= 0) {
                break;
            }
            in.append(chunk, static_cast<std::size_t>(got));
            // D-Bus opens with an authentication exchange in text lines, and binary messages
            // follow BEGIN. Bytes that arrive together with BEGIN are left in the buffer for the
            // message loop below.
            while (!begun) {
                auto end = in.find("\r\n");
                if (end == std::string::npos) {
                    break;
                }
                std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                // Searched for instead of compared, because the client's first line is preceded by
                // a zero byte.
                if (line.find("AUTH") != std::string::npos) {
                    std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
                    (void)!::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
                } else if (line == "BEGIN") {
                    begun = true;
                }
            }
            // Sixteen bytes are the fixed part of a D-Bus header, the least from which the full
            // length of a message can be told.
            while (begun && in.size() >= 16) {
                gssize needed =
                    g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(in.data()), 16, nullptr);
                if (needed <= 0 || in.size() < static_cast<std::size_t>(needed)) {
                    break;
                }
                GObjectPtr<GDBusMessage> call(g_dbus_message_new_from_blob(
                    reinterpret_cast<guchar*>(in.data()), static_cast<gsize>(needed),
                    G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
                in.erase(0, static_cast<std::size_t>(needed));
                ++seen;
                // Calls are counted and dropped without a reply, and the connection closes on the
                // last one expected. That way both bursts have been received in full before the
                // break.
                if (mode_ == Mode::closeAfterCalls) {
                    if (seen == calls_) {
                        ::close(fd);
                        return;
                    }
                    continue;
                }
                // The reply takes over the call's serial, by which the client matches it. Its body
                // is the call's own path, so a reply handed to the wrong call can be recognised.
                GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call.get()));
                g_dbus_message_set_body(reply.get(),
                                        g_variant_new("(s)", g_dbus_message_get_path(call.get())));
                gsize size = 0;
                // The blob belongs to the caller and is freed after sending; the floating body
                // above was taken over by the message.
                guchar* blob =
                    g_dbus_message_to_blob(reply.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
                (void)!::send(fd, blob, size, MSG_NOSIGNAL);
                g_free(blob);
            }
        }
        ::close(fd);
    }

    static inline std::atomic<int> counter_{0};
    Mode mode_;
    // Used in closeAfterCalls mode; the answering tests pass 0.
    std::size_t calls_;
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread thread_;
};

// Calls on paths "/<prefix>/<i>", with their replies.
struct Calls {
    // Both vectors get their full size here and must not grow afterwards, because the pointer
    // lists refer to their elements. A copy of this object would still point into the original.
    Calls(const std::string& prefix, std::size_t count) : calls(count), replies(count) {
        for (std::size_t i = 0; i < count; ++i) {
            calls[i].destination = ":1.1";
            calls[i].path = "/" + prefix + "/" + std::to_string(i);
            calls[i].interface = "org.a11y.atspi.Accessible";
            calls[i].method = "GetRole";
            calls[i].replyType = G_VARIANT_TYPE("(s)");
            callPointers.push_back(&calls[i]);
            replyPointers.push_back(&replies[i]);
        }
    }
    // The path each reply names; "" where it failed.
    std::vector<std::string> answers() const {
        std::vector<std::string> paths;
        for (const AtspiReply& reply : replies) {
            const gchar* path = "";
            if (reply.error == axerror::kSuccess && reply.value) {
                // The "&s" format lends a string owned by the reply's value; it is copied into the
                // result while that value is alive.
                g_variant_get(reply.value.get(), "(&s)", &path);
            }
            paths.emplace_back(path);
        }
        return paths;
    }
    // The expected answers, read from the calls themselves so that a path changed after
    // construction is included.
    std::vector<std::string> paths() const {
        std::vector<std::string> all;
        for (const AtspiCall& call : calls) {
            all.push_back(call.path);
        }
        return all;
    }
    std::vector<AtspiCall> calls;
    std::vector<AtspiReply> replies;
    std::vector<AtspiCall*> callPointers;
    std::vector<AtspiReply*> replyPointers;
};

// A new deadline for each wait, long enough for a slow machine, so that a lost reply ends in a
// failed test and not a hang.
AtspiPeer::Clock::time_point soon() {
    return AtspiPeer::Clock::now() + std::chrono::seconds(20);
}

TEST(AtspiPeer, BurstsInFlightEachGetTheirOwnRepliesWhicheverIsAwaitedFirst) {
    Server server(Server::Mode::answer, 0);
    std::shared_ptr<AtspiPeer> peer = AtspiPeer::open(server.address(), soon());
    ASSERT_TRUE(peer);
    Calls first("first", 300);  // more than one marshalling step
    Calls second("second", 5);
    auto one = peer->send(first.callPointers, first.replyPointers);
    auto two = peer->send(second.callPointers, second.replyPointers);
    std::vector<bool> unanswered;
    // The second burst's replies come after the first's: waiting for it reads the first's along the way.
    EXPECT_EQ(peer->wait(*two, unanswered, soon()), AtspiPeer::Outcome::answered);
    EXPECT_EQ(second.answers(), second.paths());
    // These replies were already read while the second burst was awaited, and must have been kept
    // for this one.
    EXPECT_EQ(peer->wait(*one, unanswered, soon()), AtspiPeer::Outcome::answered);
    EXPECT_EQ(first.answers(), first.paths());

    // A burst dropped unawaited: its late replies reach nobody, and the next burst reads only its own.
    Calls dropped("dropped", 40);
    // Resetting gives up the burst, while the reply objects stay in scope so that the check below
    // can show nothing was written to them.
    peer->send(dropped.callPointers, dropped.replyPointers).reset();
    Calls third("third", 3);
    EXPECT_EQ(peer->run(third.callPointers, third.replyPointers, unanswered, soon()),
              AtspiPeer::Outcome::answered);
    EXPECT_EQ(third.answers(), third.paths());
    EXPECT_EQ(dropped.answers(), std::vector<std::string>(40, ""));
    EXPECT_FALSE(peer->broken());
}

// Replies larger than one read, between small ones: a reply read in parts is taken whole once its last part
// is in, and the small replies around it keep their own.
TEST(AtspiPeer, RepliesLargerThanOneReadArriveWhole) {
    Server server(Server::Mode::answer, 0);
    std::shared_ptr<AtspiPeer> peer = AtspiPeer::open(server.address(), soon());
    ASSERT_TRUE(peer);
    Calls calls("mixed", 40);
    for (std::size_t i : {1u, 2u, 17u, 39u}) {
        // The server echoes the path, so a long path makes a long reply: call 1 gets 101,000
        // letters and call 39 gets 139,000. The lengths differ, so swapped replies would be
        // noticed, and calls 1 and 2 put two large replies back to back.
        calls.calls[i].path = "/" + std::string(100'000 + i * 1000, 'a');
    }
    std::vector<bool> unanswered;
    EXPECT_EQ(peer->run(calls.callPointers, calls.replyPointers, unanswered, soon()),
              AtspiPeer::Outcome::answered);
    EXPECT_EQ(calls.answers(), calls.paths());
    EXPECT_FALSE(peer->broken());
}

TEST(AtspiPeer, AConnectionClosedMidBurstLeavesEveryBurstInFlightUnanswered) {
    // Six is the 4 + 2 calls of the two bursts.
    Server server(Server::Mode::closeAfterCalls, 6);
    std::shared_ptr<AtspiPeer> peer = AtspiPeer::open(server.address(), soon());
    ASSERT_TRUE(peer);
    Calls first("first", 4);
    Calls second("second", 2);
    auto one = peer->send(first.callPointers, first.replyPointers);
    auto two = peer->send(second.callPointers, second.replyPointers);
    std::vector<bool> unanswered;
    EXPECT_EQ(peer->wait(*one, unanswered, soon()), AtspiPeer::Outcome::broken);
    // The flags are set anew by each wait, one per call of the awaited burst: four here, two for
    // the next.
    EXPECT_EQ(unanswered, std::vector<bool>(4, true));
    EXPECT_EQ(peer->wait(*two, unanswered, soon()), AtspiPeer::Outcome::broken);
    EXPECT_EQ(unanswered, std::vector<bool>(2, true));
    EXPECT_TRUE(peer->broken());
}

}  // namespace
}  // namespace vek
