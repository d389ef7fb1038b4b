#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "execution/line_channel.h"
#include "protocol/native_failure.h"

namespace vek {

// The one owner of a byte-stream descriptor that several threads use: the listening socket, an accepted
// connection, the stdio client's connection, the read end of the launcher's readiness pipe.
//
// The descriptor number is never used after close(): `stopped` is checked and every send is made under
// `lock`, and the connection's reader works on its own duplicate (duplicateForReading()), which keeps the
// open file alive for one read even if another thread closes the channel meanwhile. A writer never holds
// the lock while it waits for a slow peer, so close() can always run and ends that wait.
//
// Threads: every member from any thread, except readHello(), takeWaitingHello() and awaitEnd(), which run
// before the socket is shared.
// Owner: shared (std::shared_ptr) by every holder of the connection; the last holder closes the
// descriptor when nobody called close().
class SharedSocket final : public LineChannel {
public:
    // Takes ownership of `descriptor` and applies the common setup (close-on-exec; results ignored, as on
    // a pipe the socket-only parts fail harmlessly).
    static std::shared_ptr<SharedSocket> adopt(int descriptor);

    // Creates the listening socket at `path`, replacing a stale socket of this user (mode 0600) and
    // refusing anything else. The socket file ends up with mode 0600 whatever the umask.
    static std::shared_ptr<SharedSocket> listen(const std::string& path);

    // The failure of the system call that just failed: "NATIVE_IO", "<operation> failed (errno <n>)".
    // Call it before anything else can change errno.
    static NativeFailure failure(std::string_view operation);

    // lstat (links not followed) says: a socket, owned by getuid(), permission bits exactly 0600.
    static bool isOwnedSocket(const std::string& path);

    // The address of a Unix socket path. Linux has no length byte and 108 bytes of sun_path; a path that
    // does not fit with its terminating zero fails with ENAMETOOLONG as "<operation> failed (errno 36)".
    struct UnixAddress {
        sockaddr_un address{};
        socklen_t length = 0;
    };
    static UnixAddress unixAddress(const std::string& path, std::string_view operation);

    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;
    ~SharedSocket() override;

    // Fixed for the object's life; only for poll/accept by the owner of a listening socket. Never use
    // it on a channel that another thread may close: use duplicateForReading().
    int descriptor() const { return descriptor_; }

    // Sends all of `data` within `timeoutSeconds` or throws; see the .cpp for the failure forms. An empty
    // buffer returns at once, even on a closed socket.
    void write(std::string_view data, double timeoutSeconds) override;

    // Sends as much of `data` as the socket takes without waiting and answers how much that was; throws as
    // write() does when the socket is closed or the send fails.
    std::size_t writeAvailable(std::string_view data) override;

    // Reads one line (without its line feed) and nothing after it: whatever follows the line feed stays in
    // the descriptor for the connection's reader.
    std::string readHello(double timeoutSeconds);

    // The hello when a whole line arrives within `waitSeconds` (whatever follows it stays in the
    // descriptor); none, with nothing taken, when it does not, so that readHello() can still read it
    // whole. An empty line when a line was seen but could not be taken; no hello is empty.
    std::optional<std::string> takeWaitingHello(double waitSeconds);

    // Waits for the end of the stream, dropping whatever arrives before it; false when it did not come
    // within `timeoutSeconds` or the read failed.
    bool awaitEnd(double timeoutSeconds);

    // Shuts down both directions and closes the descriptor, once. Wakes threads of this process blocked
    // in poll or read on it (also on duplicates: shutdown acts on the shared socket).
    void close() override;

    bool isStopped() const;

    // Under `lock`: -1 when the channel is stopped, else a close-on-exec duplicate the caller owns.
    // Throws failure("Retaining helper socket read") when duplication fails.
    int duplicateForReading() override;

    // Under `lock`, when not stopped: shutdown(SHUT_RD), so that the reader sees the end of the stream.
    void shutdownReading() override;

    // The user id of the peer of a connected Unix socket (SO_PEERCRED); throws failure(operation).
    uid_t peerUserID(std::string_view operation) const;

private:
    explicit SharedSocket(int descriptor) : descriptor_(descriptor) {}

    const int descriptor_;
    mutable std::mutex lock_;
    bool stopped_ = false;      // guarded by lock_
    bool nonblocking_ = false;  // guarded by lock_
};

}  // namespace vek
