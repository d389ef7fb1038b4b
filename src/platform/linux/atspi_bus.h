#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility_service.h"
#include "platform/linux/accessibility_bus.h"
#include "platform/linux/atspi_call.h"
#include "platform/linux/atspi_peer.h"
#include "platform/linux/gobject_ptr.h"

namespace vek {

// Calls to accessibility objects, the one way they go out: a burst of calls sent at once, whose replies
// are collected together. A burst costs one round trip instead of one per call, which is where reading a
// tree spends its time.
//
// A burst to an application that offers a peer-to-peer address (GTK's and most toolkits' bridges do) goes
// over a direct connection to it (AtspiPeer), opened on first use and kept while it works; everything
// else, and the calls of a direct connection that broke, go over the process's accessibility-bus
// connection (AccessibilityBus) as GDBus calls. Single calls (`call`: actions, writes, lookups) always
// take the bus: they gain nothing from the direct path, and a write is never sent twice.
//
// Thread: any; a bus burst runs on the calling thread with a private main context, so concurrent bursts do
// not see each other's replies. On each new connection the helper registers for events once, as every
// assistive technology does: applications publish their tree cache only after that.
class AtspiBus {
    using Clock = AtspiPeer::Clock;

public:
    // Without `directConnections` every call takes the bus (for comparing the two paths).
    explicit AtspiBus(AccessibilityBus& bus, bool directConnections = true)
        : bus_(bus), directConnections_(directConnections) {}
    AtspiBus(const AtspiBus&) = delete;
    AtspiBus& operator=(const AtspiBus&) = delete;

    // Null when the bus cannot be reached.
    GObjectPtr<GDBusConnection> connection();
    // The session bus, for the accessibility status properties; null when there is none.
    GDBusConnection* session();

    // Sends every call before waiting for any reply; the replies come back in call order. The whole burst
    // ends within `timeoutMs`.
    std::vector<AtspiReply> run(std::vector<AtspiCall>& calls, int timeoutMs);
    AtspiReply call(AtspiCall call, int timeoutMs);

    // A burst split in two, so that the application answers while the caller works: `start` sends the
    // calls that go over direct connections and returns; `finish` collects their replies and makes the
    // calls that take the bus. Dropping a started burst unfinished forgets its calls. The burst's time
    // runs from `start`.
    class Started {
    public:
        ~Started();
        Started(const Started&) = delete;
        Started& operator=(const Started&) = delete;

    private:
        friend class AtspiBus;
        Started() = default;
        struct Direct {
            std::shared_ptr<AtspiPeer> peer;
            std::vector<std::size_t> which;
            std::vector<AtspiCall*> calls;
            std::vector<AtspiReply*> replies;
            std::shared_ptr<AtspiPeer::Burst> burst;
        };
        std::vector<AtspiCall> calls_;
        std::vector<AtspiReply> replies_;
        GObjectPtr<GDBusConnection> bus_;
        std::vector<Direct> direct_;
        std::vector<std::size_t> onBus_;
        Clock::time_point deadline_;
    };
    std::unique_ptr<Started> start(std::vector<AtspiCall> calls, int timeoutMs);
    std::vector<AtspiReply> finish(Started& started);

    // How a GError of a call reads as an accessibility error number.
    static AXError errorOf(const GError* error);

private:
    // The direct connection to the application owning `destination`, or null when it has none (asked once
    // per application: unique names are never reused).
    std::shared_ptr<AtspiPeer> peerFor(GDBusConnection* bus, const std::string& destination,
                                       Clock::time_point deadline);
    void runOnBus(GDBusConnection* bus, std::vector<AtspiCall>& calls, const std::vector<std::size_t>& which,
                  std::vector<AtspiReply>& replies, Clock::time_point deadline);

    AccessibilityBus& bus_;
    const bool directConnections_;
    std::mutex lock_;
    GDBusConnection* registered_ = nullptr;  // the connection events were registered on (compared only)
    GObjectPtr<GDBusConnection> session_;
    std::mutex peersLock_;
    std::map<std::string, std::shared_ptr<AtspiPeer>> peers_;  // by unique name; null: none to be had
};

}  // namespace vek
