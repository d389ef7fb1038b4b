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
// Thread: any; one burst at a time (a lock). Owner: AtspiBus, per application, until the connection breaks.
class AtspiPeer {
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

    bool broken() const { return broken_.load(); }

private:
    explicit AtspiPeer(GObjectPtr<GIOStream> stream, int fd) : stream_(std::move(stream)), fd_(fd) {}
    bool authenticate(Clock::time_point deadline);
    // Takes every whole message from the input buffer; false on a malformed stream.
    bool takeMessages(std::span<AtspiCall* const> calls, std::span<AtspiReply*> replies,
                      std::vector<bool>& unanswered, std::size_t& answered, std::uint32_t firstSerial);

    std::mutex lock_;
    GObjectPtr<GIOStream> stream_;  // owns the socket
    int fd_ = -1;
    std::atomic<bool> broken_{false};
    std::uint32_t serial_ = 0;
    std::vector<std::uint8_t> input_;
    std::size_t inputStart_ = 0;
};

}  // namespace vek
