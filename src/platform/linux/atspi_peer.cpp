#include "platform/linux/atspi_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/dbus_wire.h"

namespace vek {

namespace {

// Messages marshalled per step of the send loop: small enough that the application starts on the first
// calls while the rest are still being marshalled.
constexpr std::size_t kMarshalStep = 32;
constexpr std::size_t kReadChunk = 64 * 1024;

// While many replies are still to come, the collector lets them gather instead of waking for each one: a
// reader asleep in poll is woken by every reply the application writes (on this kind of machine the wake-up
// and the switch cost both sides more than the call itself), while a reader that sleeps a moment finds a
// few dozen replies at once and the application writes them without waking anyone. An application answers
// a call in 25-45 us; the pause is sized to the replies outstanding, so the last ones wait little.
constexpr std::size_t kGatherFrom = 16;
constexpr auto kGatherPerReply = std::chrono::microseconds(12);
constexpr auto kLongestGather = std::chrono::microseconds(800);

void gather(std::size_t outstanding, AtspiPeer::Clock::time_point deadline) {
    if (outstanding < kGatherFrom) {
        return;
    }
    auto pause = std::min<AtspiPeer::Clock::duration>(kGatherPerReply * outstanding, kLongestGather);
    pause = std::min<AtspiPeer::Clock::duration>(pause, deadline - AtspiPeer::Clock::now());
    if (pause > AtspiPeer::Clock::duration::zero()) {
        std::this_thread::sleep_for(pause);
    }
}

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

// Whether a body's signature is that of the reply tuple `type` (the tuple's parentheses aside).
bool signatureIs(std::string_view signature, const GVariantType* type) {
    std::string_view tuple(g_variant_type_peek_string(type), g_variant_type_get_string_length(type));
    return tuple.size() >= 2 && tuple.front() == '(' && tuple.back() == ')' &&
           signature == tuple.substr(1, tuple.size() - 2);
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

bool AtspiPeer::takeMessages() {
    constexpr std::size_t kFixedHeader = 16;
    while (inputEnd_ - inputStart_ >= kFixedHeader) {
        const std::uint8_t* start = input_.data() + inputStart_;
        std::optional<std::size_t> needed = dbuswire::messageSize(start);
        if (!needed) {
            return false;
        }
        if (inputEnd_ - inputStart_ < *needed) {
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
        // Replies to a burst that timed out or was dropped arrive late: no burst in flight has their serial.
        Burst* burst = nullptr;
        std::uint32_t index = 0;
        for (Burst* candidate : inFlight_) {
            index = message->replySerial - candidate->firstSerial_;
            if (index < candidate->calls_.size()) {
                burst = candidate;
                break;
            }
        }
        if (burst == nullptr || !burst->unanswered_[index]) {
            continue;
        }
        burst->unanswered_[index] = false;
        ++burst->answered_;
        AtspiReply& reply = *burst->replies_[index];
        if (message->type == dbuswire::Message::Type::error) {
            reply.error = atspiErrorOfName(message->errorName);
            continue;
        }
        const AtspiCall& call = *burst->calls_[index];
        if (call.keepWire) {
            if (call.replyType != nullptr && !signatureIs(message->signature, call.replyType)) {
                reply.error = axerror::kFailure;
                continue;
            }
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
    if (inputStart_ == inputEnd_) {
        inputStart_ = inputEnd_ = 0;
    }
    return true;
}

std::span<std::uint8_t> AtspiPeer::inputSpace() {
    if (inputStart_ > 0) {
        std::memmove(input_.data(), input_.data() + inputStart_, inputEnd_ - inputStart_);
        inputEnd_ -= inputStart_;
        inputStart_ = 0;
    }
    if (input_.size() - inputEnd_ < kReadChunk) {
        input_.resize(inputEnd_ + kReadChunk);
    }
    return std::span(input_).subspan(inputEnd_);
}

bool AtspiPeer::flush() {
    while (written_ < output_.size()) {
        ssize_t sent = ::send(fd_, output_.data() + written_, output_.size() - written_, MSG_NOSIGNAL);
        if (sent > 0) {
            written_ += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        broken_ = true;
        return false;
    }
    output_.clear();
    written_ = 0;
    return true;
}

AtspiPeer::Burst::~Burst() {
    if (peer_ != nullptr) {
        std::lock_guard guard(peer_->lock_);
        peer_->forget(*this);
    }
}

void AtspiPeer::forget(Burst& burst) {
    std::erase(inFlight_, &burst);
    burst.peer_ = nullptr;
}

void AtspiPeer::start(Burst& burst, std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies) {
    burst.calls_.assign(calls.begin(), calls.end());
    burst.replies_.assign(replies.begin(), replies.end());
    burst.unanswered_.assign(calls.size(), true);
    if (broken_ || calls.empty()) {
        return;
    }
    // Serials of one burst are consecutive (never 0), so a reply finds its call by subtraction; a wrap
    // waits for a moment with nothing in flight.
    if (serial_ > UINT32_MAX - calls.size() - 1 && inFlight_.empty()) {
        serial_ = 0;
    }
    burst.firstSerial_ = serial_ + 1;
    serial_ += static_cast<std::uint32_t>(calls.size());
    burst.peer_ = this;
    inFlight_.push_back(&burst);
    // The first calls go out while the rest are marshalled, so the application starts on them at once.
    for (std::size_t marshalled = 0; marshalled < calls.size();) {
        const std::size_t end = std::min(calls.size(), marshalled + kMarshalStep);
        for (; marshalled < end; ++marshalled) {
            marshal(*calls[marshalled], burst.firstSerial_ + static_cast<std::uint32_t>(marshalled), output_);
        }
        if (!flush()) {
            return;
        }
    }
}

std::shared_ptr<AtspiPeer::Burst> AtspiPeer::send(std::span<AtspiCall* const> calls,
                                                  std::span<AtspiReply*> replies) {
    std::shared_ptr<Burst> burst(new Burst());
    std::lock_guard guard(lock_);
    burst->keepAlive_ = shared_from_this();
    start(*burst, calls, replies);
    return burst;
}

AtspiPeer::Outcome AtspiPeer::wait(Burst& burst, std::vector<bool>& unanswered, Clock::time_point deadline) {
    std::lock_guard guard(lock_);
    Outcome outcome = collect(burst, deadline);
    unanswered = burst.unanswered_;
    return outcome;
}

AtspiPeer::Outcome AtspiPeer::run(std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies,
                                  std::vector<bool>& unanswered, Clock::time_point deadline) {
    Burst burst;
    std::lock_guard guard(lock_);
    start(burst, calls, replies);
    Outcome outcome = collect(burst, deadline);
    unanswered = burst.unanswered_;
    return outcome;
}

AtspiPeer::Outcome AtspiPeer::collect(Burst& burst, Clock::time_point deadline) {
    auto fail = [&] {
        broken_ = true;
        forget(burst);
        return Outcome::broken;
    };
    while (burst.answered_ < burst.calls_.size()) {
        if (broken_) {
            return fail();
        }
        const bool sending = written_ < output_.size();
        const int events = waitFor(fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), deadline);
        if (events < 0) {
            return fail();
        }
        if (events == 0) {
            // Out of time. Calls still unwritten would be answered long after anyone waits for them, and a
            // message cut off mid-way leaves the stream unusable: the connection is given up then. Whole
            // calls already out only leave late replies, which are skipped.
            for (std::size_t i = 0; i < burst.calls_.size(); ++i) {
                if (burst.unanswered_[i]) {
                    burst.replies_[i]->error = axerror::kCannotComplete;
                    burst.unanswered_[i] = false;
                }
            }
            if (written_ < output_.size()) {
                broken_ = true;
            }
            forget(burst);
            return Outcome::answered;
        }
        if (events & POLLIN) {
            std::span<std::uint8_t> space = inputSpace();
            ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
            inputEnd_ += static_cast<std::size_t>(std::max<ssize_t>(got, 0));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return fail();
            }
            if (got > 0 && !takeMessages()) {
                return fail();
            }
        } else if (events & (POLLERR | POLLHUP | POLLNVAL)) {
            return fail();
        }
        if (sending && (events & POLLOUT) && !flush()) {
            return fail();
        }
        if (written_ == output_.size()) {
            gather(burst.calls_.size() - burst.answered_, deadline);
        }
    }
    forget(burst);
    return Outcome::answered;
}

}  // namespace vek
