#include "shared_helper/shared_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

namespace vek {

namespace {

// The longest hello line, line feed excluded: a hello is a small fixed object, and a peer that sends more
// without a line feed is not a client of ours.
constexpr std::size_t maxHelloBytes = 16383;

// Monotonic time left of a budget that started at `start`.
class Budget {
public:
    explicit Budget(double seconds) : start_(std::chrono::steady_clock::now()), seconds_(seconds) {}

    double remaining() const {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        return seconds_ - elapsed.count();
    }

    // poll's timeout for the remaining time: rounded up, so a wait never ends just short of the deadline
    // and spins, and capped at the largest int.
    static int pollMilliseconds(double remaining) {
        double milliseconds = std::ceil(remaining * 1000.0);
        if (!(milliseconds < static_cast<double>(INT_MAX))) {
            return INT_MAX;
        }
        return milliseconds < 0 ? 0 : static_cast<int>(milliseconds);
    }

private:
    std::chrono::steady_clock::time_point start_;
    double seconds_;
};

void applyCommonSetup(int descriptor) {
    // Linux has no SO_NOSIGPIPE: every send carries MSG_NOSIGNAL instead, and the serve process ignores
    // SIGPIPE as well. Close-on-exec keeps the descriptor out of launched applications.
    (void)::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

}  // namespace

NativeFailure SharedSocket::failure(std::string_view operation) {
    return NativeFailure::systemCall(operation, errno);
}

std::shared_ptr<SharedSocket> SharedSocket::adopt(int descriptor) {
    applyCommonSetup(descriptor);
    return std::shared_ptr<SharedSocket>(new SharedSocket(descriptor));
}

bool SharedSocket::isOwnedSocket(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return false;
    }
    return S_ISSOCK(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0777) == 0600;
}

SharedSocket::UnixAddress SharedSocket::unixAddress(const std::string& path, std::string_view operation) {
    UnixAddress result;
    result.address.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux; the runtime directory check keeps paths well below, but the
    // zero byte must fit whatever the caller passed. An embedded zero would silently name another file.
    if (path.size() + 1 > sizeof(result.address.sun_path) || path.find('\0') != std::string::npos) {
        errno = ENAMETOOLONG;
        throw failure(operation);
    }
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.address.sun_path[path.size()] = '\0';
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

std::shared_ptr<SharedSocket> SharedSocket::listen(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!isOwnedSocket(path)) {
            throw NativeFailure::socketNotOwned();
        }
        if (::unlink(path.c_str()) != 0) {
            throw failure("Removing stale helper socket");
        }
    } else if (errno != ENOENT) {
        throw failure("Inspecting helper socket");
    }

    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        throw failure("Creating helper socket");
    }
    auto socket = adopt(descriptor);
    UnixAddress address = unixAddress(path, "Listening on helper socket");
    // bind creates the file with the umask applied; chmod gives it the final 0600 before anyone can
    // connect, since listen comes after.
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(descriptor, 64) != 0) {
        NativeFailure failed = failure("Listening on helper socket");
        socket.reset();  // closes the descriptor
        throw failed;
    }
    return socket;
}

SharedSocket::~SharedSocket() {
    std::lock_guard guard(lock_);
    if (!stopped_) {
        ::close(descriptor_);
    }
}

void SharedSocket::write(std::string_view data, double timeoutSeconds) {
    Budget budget(timeoutSeconds);
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t sent;
        int sendError;
        {
            std::lock_guard guard(lock_);
            if (stopped_) {
                throw NativeFailure::socketClosed();
            }
            if (!nonblocking_) {
                int flags = ::fcntl(descriptor_, F_GETFL);
                if (flags < 0 || ::fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK) < 0) {
                    throw failure("Configuring nonblocking helper socket");
                }
                nonblocking_ = true;
            }
            sent =
                ::send(descriptor_, data.data() + offset, data.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
            sendError = errno;
        }
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && sendError == EINTR) {
            continue;
        }
        if (sent < 0 && (sendError == EAGAIN || sendError == EWOULDBLOCK)) {
            double remaining = budget.remaining();
            if (remaining > 0) {
                // The wait is on the number without the lock: if close() runs meanwhile, shutdown wakes
                // this poll (or poll reports POLLNVAL), and the next pass finds `stopped`.
                pollfd waiting{descriptor_, POLLOUT, 0};
                int ready = ::poll(&waiting, 1, Budget::pollMilliseconds(remaining));
                if (ready > 0 || (ready < 0 && errno == EINTR)) {
                    continue;
                }
            }
            throw NativeFailure::socketWriteTimedOut();
        }
        throw NativeFailure::systemCall("Writing helper socket", sendError);
    }
}

std::size_t SharedSocket::writeAvailable(std::string_view data) {
    std::lock_guard guard(lock_);
    if (stopped_) {
        throw NativeFailure::socketClosed();
    }
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t sent =
            ::send(descriptor_, data.data() + offset, data.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            throw NativeFailure::systemCall("Writing helper socket", errno);
        }
    }
    return offset;
}

std::string SharedSocket::readHello(double timeoutSeconds) {
    Budget budget(timeoutSeconds);
    std::string line;
    // A socket lets the reader look at what is waiting without taking it, so the hello is read in blocks
    // up to its line feed; a pipe (the launcher's readiness record) cannot be peeked at and is read one
    // byte at a time, which leaves everything behind the line feed where it was all the same.
    bool peeking = true;
    for (;;) {
        if (line.size() > maxHelloBytes) {
            throw NativeFailure::helloTooLong();
        }
        double remaining = budget.remaining();
        if (remaining <= 0) {
            throw NativeFailure::helloTimedOut();
        }
        pollfd waiting{descriptor_, POLLIN, 0};
        int ready = ::poll(&waiting, 1, Budget::pollMilliseconds(remaining));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            throw NativeFailure::helloTimedOut();
        }
        // Never more than one byte past the longest hello, so an over-long one fails as soon as it is.
        char block[4096];
        std::size_t wanted = std::min(sizeof block, maxHelloBytes + 1 - line.size());
        ssize_t count;
        if (peeking) {
            count = ::recv(descriptor_, block, wanted, MSG_PEEK);
            if (count < 0 && errno == ENOTSOCK) {
                peeking = false;
                continue;
            }
            if (count > 0) {
                // Takes exactly the bytes up to and including the line feed (or all peeked ones); they
                // are waiting, so the read returns them at once.
                const char* end = static_cast<const char*>(std::memchr(block, '\n', count));
                wanted = end != nullptr ? static_cast<std::size_t>(end - block) + 1
                                        : static_cast<std::size_t>(count);
                count = ::read(descriptor_, block, wanted);
            }
        } else {
            count = ::read(descriptor_, block, 1);
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // End of stream leaves errno as the last failed call left it; say 0 rather than a stale number.
            if (count == 0) {
                errno = 0;
            }
            throw failure("Reading shared helper hello");
        }
        std::string_view taken(block, static_cast<std::size_t>(count));
        if (taken.back() == '\n') {
            line.append(taken.substr(0, taken.size() - 1));
            return line;
        }
        line.append(taken);
    }
}

std::optional<std::string> SharedSocket::takeWaitingHello(double waitSeconds) {
    pollfd waiting{descriptor_, POLLIN, 0};
    if (::poll(&waiting, 1, Budget::pollMilliseconds(waitSeconds)) != 1 || (waiting.revents & POLLIN) == 0) {
        return std::nullopt;
    }
    char block[4096];
    ssize_t count = ::recv(descriptor_, block, sizeof block, MSG_PEEK | MSG_DONTWAIT);
    if (count <= 0) {
        return std::nullopt;
    }
    const char* end = static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(count)));
    if (end == nullptr) {
        return std::nullopt;
    }
    std::size_t length = static_cast<std::size_t>(end - block);
    if (::recv(descriptor_, block, length + 1, MSG_DONTWAIT) != static_cast<ssize_t>(length + 1)) {
        // Cannot happen with the bytes already waiting; the caller cannot tell what is left, so this
        // connection is no client of ours.
        return std::string();
    }
    return std::string(block, length);
}

bool SharedSocket::awaitEnd(double timeoutSeconds) {
    Budget budget(timeoutSeconds);
    for (;;) {
        double remaining = budget.remaining();
        if (remaining <= 0) {
            return false;
        }
        pollfd waiting{descriptor_, POLLIN, 0};
        int ready = ::poll(&waiting, 1, Budget::pollMilliseconds(remaining));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char block[4096];
        ssize_t count = ::read(descriptor_, block, sizeof block);
        if (count == 0) {
            return true;
        }
        if (count < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

void SharedSocket::close() {
    std::lock_guard guard(lock_);
    if (stopped_) {
        return;
    }
    stopped_ = true;
    ::shutdown(descriptor_, SHUT_RDWR);
    ::close(descriptor_);
}

bool SharedSocket::isStopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

int SharedSocket::duplicateForReading() {
    std::lock_guard guard(lock_);
    if (stopped_) {
        return -1;
    }
    int duplicate = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        throw failure("Retaining helper socket read");
    }
    return duplicate;
}

void SharedSocket::shutdownReading() {
    std::lock_guard guard(lock_);
    if (!stopped_) {
        ::shutdown(descriptor_, SHUT_RD);
    }
}

uid_t SharedSocket::peerUserID(std::string_view operation) const {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    std::lock_guard guard(lock_);
    if (stopped_) {
        errno = EBADF;
        throw failure(operation);
    }
    if (::getsockopt(descriptor_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        throw failure(operation);
    }
    return credentials.uid;
}

}  // namespace vek
