#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/atspi_call.h"
#include "platform/linux/gobject_ptr.h"

namespace vek {

// A private D-Bus connection to one application's accessibility server (the peer-to-peer address its
// org.a11y.atspi.Application.GetApplicationBusAddress names), speaking the wire protocol on the socket
// directly. A burst's calls are marshalled into one stream and written while the replies are read, so
// the application starts answering before the last call is out; replies are matched by serial. Nothing
// passes through the bus daemon, and no GLib task, source or main context is made per call: with calls
// that cost the application 25-45 us each, a GDBus call per message cost us three times that.
//
// Object references in the replies still name the application's unique name on the accessibility bus,
// so elements read here and elements read on the bus are the same elements.
//
// Several bursts may be in flight: a reader sends the calls it will need next before it works through the
// replies it has, so the application answers while the helper works (see `send`).
//
// Thread: any; one caller at a time inside (a lock). Owner: AtspiBus, per application, until the connection
// breaks, and each burst in flight.
class AtspiPeer : public std::enable_shared_from_this<AtspiPeer> {
public:
    using Clock = std::chrono::steady_clock;

    // Connects and authenticates (SASL EXTERNAL) by `deadline`; null when the address is not a Unix
    // socket, nobody listens or the server refuses us.
    static std::unique_ptr<AtspiPeer> open(const std::string& address, Clock::time_point deadline);
    ~AtspiPeer();
    AtspiPeer(const AtspiPeer&) = delete;
    AtspiPeer& operator=(const AtspiPeer&) = delete;

    enum class Outcome {
        answered,  // every call has its reply or its own error
        broken,    // the connection failed; calls with `unanswered` set got no reply and may be sent again
    };
    // Sends `calls` and fills `replies` (same length) in call order. A call without an answer by `deadline`
    // fails with kCannotComplete, as a D-Bus timeout does.
    Outcome run(std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies,
                std::vector<bool>& unanswered, Clock::time_point deadline);

    // Calls sent and not yet collected. Their replies land in it whenever they are read, also while
    // another burst is waited for. Dropping it forgets the calls: their late replies are skipped.
    class Burst {
    public:
        ~Burst();
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;

    private:
        friend class AtspiPeer;
        Burst() = default;
        AtspiPeer* peer_ = nullptr;             // while registered with it
        std::shared_ptr<AtspiPeer> keepAlive_;  // a sent burst keeps its connection
        std::uint32_t firstSerial_ = 0;
        std::vector<AtspiCall*> calls_;
        std::vector<AtspiReply*> replies_;
        std::vector<bool> unanswered_;
        std::size_t answered_ = 0;
    };
    // Marshals and writes `calls` as far as the socket takes them now, and returns without waiting; what
    // is left goes out while any burst is waited for. `calls` and `replies` must outlive the burst. Only
    // for a peer owned by a shared_ptr.
    std::shared_ptr<Burst> send(std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies);
    // Collects a burst's replies as `run` does; `unanswered` as there.
    Outcome wait(Burst& burst, std::vector<bool>& unanswered, Clock::time_point deadline);

    bool broken() const { return broken_.load(); }

private:
    explicit AtspiPeer(GObjectPtr<GIOStream> stream, int fd) : stream_(std::move(stream)), fd_(fd) {}
    bool authenticate(Clock::time_point deadline);
    // Takes every whole message from the input buffer into the bursts in flight; false on a malformed
    // stream.
    bool takeMessages();
    // Room to read into after the unread input, with a partly read message moved to the front. The
    // buffer only grows: at a reply or two per read, clearing a fresh chunk each time cost more than
    // parsing what came.
    std::span<std::uint8_t> inputSpace();
    // Writes what the socket takes without waiting; false when the connection failed.
    bool flush();
    // Serials, registration and the first write of a burst; under the lock.
    void start(Burst& burst, std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies);
    // The waiting loop of `wait`; under the lock.
    Outcome collect(Burst& burst, Clock::time_point deadline);
    void forget(Burst& burst);

    std::mutex lock_;
    GObjectPtr<GIOStream> stream_;  // owns the socket
    int fd_ = -1;
    std::atomic<bool> broken_{false};
    std::uint32_t serial_ = 0;
    std::vector<std::uint8_t> input_;  // bytes [inputStart_, inputEnd_) are read and not yet taken
    std::size_t inputStart_ = 0;
    std::size_t inputEnd_ = 0;
    std::string output_;  // marshalled calls; the first `written_` bytes are out
    std::size_t written_ = 0;
    std::vector<Burst*> inFlight_;
};

}  // namespace vek
