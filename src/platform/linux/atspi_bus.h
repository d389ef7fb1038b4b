#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility_service.h"
#include "platform/linux/accessibility_bus.h"
#include "platform/linux/gobject_ptr.h"

namespace vek {

// One D-Bus method call on the accessibility bus, and its answer.
struct AtspiCall {
    std::string destination;
    std::string path;
    const char* interface = nullptr;
    const char* method = nullptr;
    GVariantPtr arguments;  // a tuple, owned (sunk); null for none
    const GVariantType* replyType = nullptr;
};

struct AtspiReply {
    GVariantPtr value;                  // the reply tuple on success
    AXError error = axerror::kSuccess;  // the failure, mapped
};

// Calls on the process's accessibility-bus connection (AccessibilityBus), the one way they go out: a burst of
// calls sent at once, each with its own timeout, whose replies are collected together. A burst costs one
// round trip instead of one per call, which is where reading a tree spends its time.
//
// Thread: any; a burst runs on the calling thread with a private main context, so concurrent bursts do
// not see each other's replies. On each new connection the helper registers for events once, as every
// assistive technology does: applications publish their tree cache only after that.
class AtspiBus {
public:
    explicit AtspiBus(AccessibilityBus& bus) : bus_(bus) {}
    AtspiBus(const AtspiBus&) = delete;
    AtspiBus& operator=(const AtspiBus&) = delete;

    // Null when the bus cannot be reached.
    GObjectPtr<GDBusConnection> connection();
    // The session bus, for the accessibility status properties; null when there is none.
    GDBusConnection* session();

    // Sends every call before waiting for any reply; the replies come back in call order.
    std::vector<AtspiReply> run(std::vector<AtspiCall>& calls, int timeoutMs);
    AtspiReply call(AtspiCall call, int timeoutMs);

    // How a GError of a call reads as an accessibility error number.
    static AXError errorOf(const GError* error);

private:
    AccessibilityBus& bus_;
    std::mutex lock_;
    GDBusConnection* registered_ = nullptr;  // the connection events were registered on (compared only)
    GObjectPtr<GDBusConnection> session_;
};

}  // namespace vek
