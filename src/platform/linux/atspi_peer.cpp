#include "platform/linux/atspi_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/dbus_wire.h"

namespace vek {

namespace {

// Messages marshalled per step of the send loop: small enough that the application starts on the first
// calls while the rest are still being marshalled.
constexpr std::size_t kMarshalStep = 32;
constexpr std::size_t kReadChunk = 64 * 1024;

int remainingMs(AtspiPeer::Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - AtspiPeer::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

// Waits for `events` on `fd` until the deadline; the events that came, 0 on timeout, -1 on failure.
int waitFor(int fd, short events, AtspiPeer::Clock::time_point deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return -1;
        }
        return ready == 0 ? 0 : entry.revents;
    }
}

bool sendAll(int fd, std::string_view bytes, AtspiPeer::Clock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline) > 0) {
            continue;
        }
        return false;
    }
    return true;
}

// One line of the authentication exchange ("OK <guid>\r\n"), read byte by byte: nothing after it may be
// consumed, and it is read once per connection.
bool readLine(int fd, std::string& line, AtspiPeer::Clock::time_point deadline) {
    line.clear();
    while (line.size() < 512) {
        char byte = 0;
        ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got == 1) {
            line.push_back(byte);
            if (line.ends_with("\r\n")) {
                return true;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline) > 0) {
            continue;
        }
        return false;
    }
    return false;
}

void marshal(AtspiCall& call, std::uint32_t serial, std::string& out) {
    if (dbuswire::appendMethodCall(out, serial, call.path, call.interface, call.method,
                                   call.arguments.get())) {
        return;
    }
    // Arguments the writer does not take (none of the reads has such) go through GDBus's marshaller.
    GObjectPtr<GDBusMessage> message(
        g_dbus_message_new_method_call(nullptr, call.path.c_str(), call.interface, call.method));
    if (call.arguments) {
        g_dbus_message_set_body(message.get(), call.arguments.get());
    }
    g_dbus_message_set_serial(message.get(), serial);
    gsize size = 0;
    std::unique_ptr<guchar, GFree> blob(
        g_dbus_message_to_blob(message.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    if (blob) {
        out.append(reinterpret_cast<const char*>(blob.get()), size);
    }
}

}  // namespace

std::unique_ptr<AtspiPeer> AtspiPeer::open(const std::string& address, Clock::time_point deadline) {
    // Only a local socket: anything else (tcp, an unknown transport) is not worth a connection here.
    if (!address.starts_with("unix:")) {
        return nullptr;
    }
    GObjectPtr<GIOStream> stream(g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, nullptr));
    if (!stream || !G_IS_SOCKET_CONNECTION(stream.get())) {
        return nullptr;
    }
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream.get()));
    g_socket_set_blocking(socket, FALSE);
    std::unique_ptr<AtspiPeer> peer(new AtspiPeer(std::move(stream), g_socket_get_fd(socket)));
    if (!peer->authenticate(deadline)) {
        return nullptr;
    }
    return peer;
}

AtspiPeer::~AtspiPeer() {
    if (stream_) {
        g_io_stream_close(stream_.get(), nullptr, nullptr);
    }
}

bool AtspiPeer::authenticate(Clock::time_point deadline) {
    const std::string uid = std::to_string(::getuid());
    std::string hex;
    for (unsigned char c : uid) {
        static constexpr char digits[] = "0123456789abcdef";
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xF]);
    }
    std::string hello("\0AUTH EXTERNAL ", 15);
    hello += hex + "\r\n";
    std::string line;
    if (!sendAll(fd_, hello, deadline) || !readLine(fd_, line, deadline) || !line.starts_with("OK ")) {
        return false;
    }
    return sendAll(fd_, "BEGIN\r\n", deadline);
}

bool AtspiPeer::takeMessages(std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies,
                             std::vector<bool>& unanswered, std::size_t& answered,
                             std::uint32_t firstSerial) {
    constexpr std::size_t kFixedHeader = 16;
    while (input_.size() - inputStart_ >= kFixedHeader) {
        const std::uint8_t* start = input_.data() + inputStart_;
        std::optional<std::size_t> needed = dbuswire::messageSize(start);
        if (!needed) {
            return false;
        }
        if (input_.size() - inputStart_ < *needed) {
            break;
        }
        std::optional<dbuswire::Message> message =
            dbuswire::parse(std::string_view(reinterpret_cast<const char*>(start), *needed));
        inputStart_ += *needed;
        if (!message) {
            return false;
        }
        if (message->type != dbuswire::Message::Type::methodReturn &&
            message->type != dbuswire::Message::Type::error) {
            continue;  // signals and calls: nothing here asked for them
        }
        // Replies to an earlier burst that timed out arrive late: their serials fall outside this one.
        const std::uint32_t index = message->replySerial - firstSerial;
        if (index >= calls.size() || !unanswered[index]) {
            continue;
        }
        unanswered[index] = false;
        ++answered;
        AtspiReply& reply = *replies[index];
        if (message->type == dbuswire::Message::Type::error) {
            reply.error = atspiErrorOfName(message->errorName);
            continue;
        }
        const AtspiCall& call = *calls[index];
        if (call.keepWire) {
            reply.wire = AtspiWireBody{std::string(message->body), message->signature, message->littleEndian};
            reply.error = axerror::kSuccess;
            continue;
        }
        GVariantPtr value = dbuswire::bodyValue(*message);
        if (!value || (call.replyType != nullptr && !g_variant_is_of_type(value.get(), call.replyType))) {
            reply.error = axerror::kFailure;  // as GDBus answers a reply it cannot read or of the wrong type
            continue;
        }
        reply.value = std::move(value);
        reply.error = axerror::kSuccess;
    }
    if (inputStart_ == input_.size()) {
        input_.clear();
        inputStart_ = 0;
    } else if (inputStart_ > kReadChunk) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputStart_));
        inputStart_ = 0;
    }
    return true;
}

AtspiPeer::Outcome AtspiPeer::run(std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies,
                                  std::vector<bool>& unanswered, Clock::time_point deadline) {
    std::lock_guard guard(lock_);
    unanswered.assign(calls.size(), true);
    if (broken_) {
        return Outcome::broken;
    }
    // Serials of one burst are consecutive (never 0), so a reply finds its call by subtraction.
    if (serial_ > UINT32_MAX - calls.size() - 1) {
        serial_ = 0;
    }
    const std::uint32_t firstSerial = serial_ + 1;
    serial_ += static_cast<std::uint32_t>(calls.size());

    std::string output;
    std::size_t written = 0;
    std::size_t marshalled = 0;
    std::size_t answered = 0;
    auto fail = [&] {
        broken_ = true;
        return Outcome::broken;
    };
    while (answered < calls.size()) {
        if (written == output.size() && marshalled < calls.size()) {
            output.clear();
            written = 0;
            const std::size_t end = std::min(calls.size(), marshalled + kMarshalStep);
            for (; marshalled < end; ++marshalled) {
                marshal(*calls[marshalled], firstSerial + static_cast<std::uint32_t>(marshalled), output);
            }
        }
        const bool sending = written < output.size();
        const int events = waitFor(fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), deadline);
        if (events < 0) {
            return fail();
        }
        if (events == 0) {
            // Out of time. A message cut off mid-way leaves the stream unusable; whole ones only leave late
            // replies, which the next burst skips.
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (unanswered[i]) {
                    replies[i]->error = axerror::kCannotComplete;
                    unanswered[i] = false;
                }
            }
            if (written != output.size() && written != 0) {
                broken_ = true;
            }
            return Outcome::answered;
        }
        if (events & POLLIN) {
            const std::size_t size = input_.size();
            input_.resize(size + kReadChunk);
            ssize_t got = ::recv(fd_, input_.data() + size, kReadChunk, 0);
            input_.resize(size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return fail();
            }
            if (got > 0 && !takeMessages(calls, replies, unanswered, answered, firstSerial)) {
                return fail();
            }
        } else if (events & (POLLERR | POLLHUP | POLLNVAL)) {
            return fail();
        }
        if (sending && (events & POLLOUT)) {
            ssize_t sent = ::send(fd_, output.data() + written, output.size() - written, MSG_NOSIGNAL);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return fail();
            }
        }
    }
    return Outcome::answered;
}

}  // namespace vek
