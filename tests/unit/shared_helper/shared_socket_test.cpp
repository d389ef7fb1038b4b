/*
 * Exercises the Unix socket wrapper over real descriptors, from a single connection to a listening
 * path. On a connection, a hello line is read first and must leave the bytes after it in the
 * descriptor, because later readers use that descriptor directly. Writes either wait within a
 * budget in seconds or send just what fits at once, and close has to wake a writer that is
 * waiting. For listening, the tests check when an existing file may be replaced and which mode the
 * new one gets.
 */
#include "shared_helper/shared_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "failure_of.h"

namespace vek {
namespace {

// Connects a SharedSocket to a raw descriptor, so that a test can play the other side with plain
// system calls. The wrapper has adopted the first end; the raw one is closed here.
struct SocketPair {
    SocketPair() {
        int descriptors[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors), 0);
        local = SharedSocket::adopt(descriptors[0]);
        peer = descriptors[1];
    }
    ~SocketPair() {
        if (peer >= 0) {
            ::close(peer);
        }
    }
    void closePeer() {
        ::close(peer);
        // Marks the end as closed, so the destructor does not close a number that may by then
        // belong to another descriptor.
        peer = -1;
    }
    std::shared_ptr<SharedSocket> local;
    int peer;
};

// Reads until count bytes have come, or until end of stream or an error, and returns what it got.
// On a blocking descriptor it waits for missing bytes, so ask for no more than was sent.
std::string readAvailable(int descriptor, std::size_t count) {
    std::string data(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(descriptor, data.data() + got, count - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-socket-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path); }
    std::string path;
};

TEST(SharedSocket, FailureNamesTheOperationAndErrno) {
    // failure reads errno, so it has to be called before anything else can change it; 2 is ENOENT.
    errno = ENOENT;
    EXPECT_EQ(SharedSocket::failure("Opening helper lock"),
              NativeFailure("NATIVE_IO", "Opening helper lock failed (errno 2)"));
}

TEST(SharedSocket, WritesWholeBuffersAndAnEmptyOneEvenWhenClosed) {
    SocketPair pair;
    std::string data(300000, 'x');  // larger than the socket buffer: several partial sends
    // The reader must run beside the write: with nobody draining the socket, the 300,000 bytes
    // would not fit and the write would time out.
    std::thread reader([&] { EXPECT_EQ(readAvailable(pair.peer, data.size()), data); });
    pair.local->write(data, 5);
    reader.join();
    pair.local->close();
    // An empty buffer succeeds before the closed state matters, unlike the one-byte write after
    // close further down.
    EXPECT_NO_THROW(pair.local->write("", 1));
}

TEST(SharedSocket, WriteToAPeerThatNeverReadsTimesOutAfterItsBudget) {
    SocketPair pair;
    std::string data(4 << 20, 'x');
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { pair.local->write(data, 0.2); }),
              NativeFailure("NATIVE_IO", "Helper socket write timed out"));
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound sits 10 ms under the 0.2 s budget to allow for timer rounding; the upper one
    // is wide for slow machines.
    EXPECT_GE(elapsed, std::chrono::milliseconds(190));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(SharedSocket, CloseEndsAStuckWriterAndLaterWritesFail) {
    SocketPair pair;
    std::string data(4 << 20, 'x');
    // The writer has a 30 s budget, so ending within the 5 s below shows that close woke it and
    // not its own timeout.
    auto writer =
        std::async(std::launch::async, [&] { return failureOf([&] { pair.local->write(data, 30); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it fill the buffer and wait
    pair.local->close();
    // Closing twice must do no harm.
    pair.local->close();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    NativeFailure stuck = writer.get();
    // Just the code is checked, since the message depends on where in the write the close catches
    // the thread.
    EXPECT_EQ(stuck.code(), "NATIVE_IO");
    EXPECT_TRUE(pair.local->isStopped());
    EXPECT_EQ(failureOf([&] { pair.local->write("x", 1); }),
              NativeFailure("NATIVE_IO", "Helper socket is closed"));
    EXPECT_EQ(pair.local->duplicateForReading(), -1);
}

TEST(SharedSocket, WriteToAGonePeerFailsWithoutSignal) {
    SocketPair pair;
    pair.closePeer();
    // Errno 32 is EPIPE. Without suppression the kernel would also raise SIGPIPE, which ends the
    // process by default.
    EXPECT_EQ(failureOf([&] { pair.local->write("hello\n", 1); }),
              NativeFailure("NATIVE_IO", "Writing helper socket failed (errno 32)"));
}

TEST(SharedSocket, HelloOfTheLargestSizeIsReadAndWhatFollowsStaysInTheSocket) {
    SocketPair pair;
    // With its line feed this hello takes 16,384 bytes, exactly the limit; one more byte is
    // refused in HelloFailures.
    std::string hello(16383, 'h');
    std::string sent = hello + "\n{\"next\":1}\n";
    // Written from a thread because the main thread has to be reading if the socket buffer cannot
    // take it all.
    std::thread writer([&] { (void)!::write(pair.peer, sent.data(), sent.size()); });
    EXPECT_EQ(pair.local->readHello(5), hello);
    writer.join();
    EXPECT_EQ(readAvailable(pair.local->descriptor(), 11), "{\"next\":1}\n");
}

// The hello is read in blocks, yet only up to its line feed, however it arrives: in one piece, in pieces
// that split it anywhere, or from the launcher's readiness pipe, which cannot be peeked at.
TEST(SharedSocket, HelloInPiecesOrFromAPipeLeavesWhatFollowsUnread) {
    const std::string hello = R"({"type":"hello","protocol":1})";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool pipe;
    };
    const std::vector<Case> cases = {
        {"one write", {hello + "\nrest"}, false},
        {"split inside the hello", {hello.substr(0, 5), hello.substr(5) + "\nrest"}, false},
        {"split right before the line feed", {hello, "\nrest"}, false},
        {"pipe", {hello + "\nrest"}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int descriptors[2];
        if (test.pipe) {
            ASSERT_EQ(::pipe(descriptors), 0);
        } else {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors), 0);
        }
        // A pipe's ends are (read, write); a socket pair's are both ways, the first ours.
        std::shared_ptr<SharedSocket> local = SharedSocket::adopt(descriptors[0]);
        int peer = descriptors[1];
        std::thread writer([&] {
            for (const std::string& piece : test.pieces) {
                (void)!::write(peer, piece.data(), piece.size());
                // The pause makes it likely that the reader sees each piece on its own instead of
                // both joined in the buffer.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        EXPECT_EQ(local->readHello(5), hello);
        writer.join();
        // "rest" must still be in the descriptor: bytes kept in a buffer of the wrapper would be
        // lost to this direct read.
        EXPECT_EQ(readAvailable(local->descriptor(), 4), "rest");
        ::close(peer);
    }
}

TEST(SharedSocket, WaitingHelloIsTakenOnlyWhenItsWholeLineIsThere) {
    {
        SocketPair pair;
        (void)!::write(pair.peer, "hello\nnext\n", 11);
        // A budget of 0 still succeeds, because the whole line is already waiting.
        EXPECT_EQ(pair.local->takeWaitingHello(0), "hello");
        EXPECT_EQ(readAvailable(pair.local->descriptor(), 5), "next\n");
    }
    {
        // Nothing yet, then half a line: nothing is taken, so the patient reader still gets it whole.
        SocketPair pair;
        EXPECT_EQ(pair.local->takeWaitingHello(0.01), std::nullopt);
        (void)!::write(pair.peer, "hel", 3);
        EXPECT_EQ(pair.local->takeWaitingHello(0.01), std::nullopt);
        (void)!::write(pair.peer, "lo\n", 3);
        // Both halves come out as one "hello", which proves that the failed attempt before left
        // "hel" in place.
        EXPECT_EQ(pair.local->readHello(5), "hello");
    }
}

// The launcher waits on its readiness pipe for a helper that passed another's record on to end: the end
// of the stream counts, whatever the writer still sent before it, and a writer that keeps its end open
// is given up on after the budget.
TEST(SharedSocket, AwaitEndSeesTheWriterCloseOrGivesUpAfterItsBudget) {
    struct Case {
        const char* name;
        std::string more;
        bool closes;
    };
    for (const Case& test :
         {Case{"closed at once", "", true}, Case{"more bytes, then closed", "tail\n", true},
          Case{"left open", "tail\n", false}}) {
        SCOPED_TRACE(test.name);
        int descriptors[2];
        ASSERT_EQ(::pipe(descriptors), 0);
        std::shared_ptr<SharedSocket> local = SharedSocket::adopt(descriptors[0]);
        int peer = descriptors[1];
        std::thread writer([&] {
            // The delay lets awaitEnd start waiting before the writer does anything.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)!::write(peer, test.more.data(), test.more.size());
            if (test.closes) {
                ::close(peer);
            }
        });
        auto started = std::chrono::steady_clock::now();
        // The budget is generous where an end will come and 0.1 s where it will not, so the open
        // case finishes quickly.
        EXPECT_EQ(local->awaitEnd(test.closes ? 5 : 0.1), test.closes);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        writer.join();
        if (!test.closes) {
            ::close(peer);
        }
    }
}

TEST(SharedSocket, WriteAvailableSendsWhatTheSocketTakesWithoutWaiting) {
    SocketPair pair;
    EXPECT_EQ(pair.local->writeAvailable("ready\n"), 6u);
    EXPECT_EQ(readAvailable(pair.peer, 6), "ready\n");
    std::string data(4 << 20, 'x');  // more than the socket buffers hold while the peer does not read
    std::size_t sent = pair.local->writeAvailable(data);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, data.size());
    // The buffers are still full from the call before, so nothing is taken; that is a result of 0
    // and not a failure.
    EXPECT_EQ(pair.local->writeAvailable(data), 0u);
    pair.local->close();
    EXPECT_EQ(failureOf([&] { pair.local->writeAvailable("x"); }),
              NativeFailure("NATIVE_IO", "Helper socket is closed"));
}

TEST(SharedSocket, HelloFailures) {
    {
        SocketPair pair;
        // 16,384 bytes before the line feed leave no room for it within the limit.
        std::string tooLong(16384, 'h');
        tooLong += "\n";
        std::thread writer([&] { (void)!::write(pair.peer, tooLong.data(), tooLong.size()); });
        EXPECT_EQ(failureOf([&] { pair.local->readHello(5); }),
                  NativeFailure("NATIVE_REQUEST_LIMIT", "Shared helper hello exceeded 16384 bytes"));
        writer.join();
    }
    {
        SocketPair pair;
        EXPECT_EQ(failureOf([&] { pair.local->readHello(0.05); }),
                  NativeFailure("NATIVE_STARTUP_TIMEOUT", "Shared helper hello timed out"));
    }
    {
        SocketPair pair;
        (void)!::write(pair.peer, "partial", 7);
        pair.closePeer();
        NativeFailure ended = failureOf([&] { pair.local->readHello(5); });
        EXPECT_EQ(ended.code(), "NATIVE_IO");
        // The errno is left open and just the text before it is compared.
        EXPECT_EQ(ended.message().rfind("Reading shared helper hello failed (errno ", 0), 0u)
            << ended.message();
    }
}

TEST(SharedSocket, ListenReplacesAStaleOwnSocketWithMode0600WhateverTheUmask) {
    TemporaryDirectory directory;
    std::string path = directory.path + "/key.sock";
    // With a umask of 0, a socket file that relied on the umask for privacy would come out too
    // open. The old value is restored after the second listen because the umask belongs to the
    // whole process.
    mode_t previous = ::umask(0);
    {
        auto first = SharedSocket::listen(path);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_TRUE(SharedSocket::isOwnedSocket(path));
    }
    // The first listener is gone, its file stays: a stale socket of ours, replaced.
    auto second = SharedSocket::listen(path);
    ::umask(previous);
    EXPECT_TRUE(SharedSocket::isOwnedSocket(path));

    // Connecting for real proves that the replaced path leads to the second listener and not to
    // the stale file.
    auto address = SharedSocket::unixAddress(path, "Connecting stdio client");
    int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address.address), address.length), 0);
    int accepted = ::accept(second->descriptor(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    auto connection = SharedSocket::adopt(accepted);
    EXPECT_EQ(connection->peerUserID("Checking helper peer"), ::getuid());
    ::close(client);
}

TEST(SharedSocket, ListenRefusesWhatIsNotAnOwnedPrivateSocket) {
    TemporaryDirectory directory;
    std::string regular = directory.path + "/regular.sock";
    {
        FILE* file = std::fopen(regular.c_str(), "w");
        std::fclose(file);
    }
    ::chmod(regular.c_str(), 0600);
    // The listener ends with its block and leaves its file behind, which is then loosened to 0666:
    // still a socket of this user, but no longer private.
    std::string open = directory.path + "/open.sock";
    { auto listener = SharedSocket::listen(open); }
    ::chmod(open.c_str(), 0666);
    std::string link = directory.path + "/link.sock";
    // The target is a stale socket that could be replaced under its own name, so the refusal below
    // is due to the link.
    std::string target = directory.path + "/target.sock";
    { auto listener = SharedSocket::listen(target); }
    ::symlink(target.c_str(), link.c_str());

    for (const std::string& path : {regular, open, link}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(SharedSocket::isOwnedSocket(path));
        EXPECT_EQ(failureOf([&] { SharedSocket::listen(path); }),
                  NativeFailure("NATIVE_RUNTIME_DIRECTORY", "Refusing to replace a non-owned Unix socket"));
        // symlink_status does not follow links, so this checks that the refused entry itself is
        // still there.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
    EXPECT_FALSE(SharedSocket::isOwnedSocket(directory.path + "/missing.sock"));
}

TEST(SharedSocket, AddressThatDoesNotFitFailsAsASystemCall) {
    // The path has 125 bytes, more than the 108 of a Linux socket address; errno 36 is
    // ENAMETOOLONG, reported although no system call was made to connect.
    std::string longPath = "/tmp/" + std::string(120, 'a');
    EXPECT_EQ(failureOf([&] { SharedSocket::unixAddress(longPath, "Connecting stdio client"); }),
              NativeFailure("NATIVE_IO", "Connecting stdio client failed (errno 36)"));
}

}  // namespace
}  // namespace vek
