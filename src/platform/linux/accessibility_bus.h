#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>

#include "platform/linux/gobject_ptr.h"

namespace vek {

// The helper process's one connection to the accessibility bus (AT-SPI2's own D-Bus daemon, found through
// $AT_SPI_BUS_ADDRESS or the session bus's org.a11y.Bus; never autolaunched). The workspace lists the
// applications registered there and the accessibility backend reads their trees over the same connection.
//
// Thread: any thread (GDBus connections are thread-safe); one lock guards the connection slot. Owner: the
// Linux backend, for the life of the process.
class AccessibilityBus {
public:
    // A bus that exists but does not answer must not stall a caller for D-Bus's default 25 s.
    static constexpr int kCallTimeoutMs = 500;

    AccessibilityBus() = default;
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // The connection, made on first use and again after it closed; null while the bus cannot be reached.
    // After a failure nobody tries again for a pause, so an absent bus costs one failed attempt per pause
    // rather than one timeout per call.
    GObjectPtr<GDBusConnection> connection();
    // A call on `connection` did not answer: the bus counts as unreachable for the pause.
    void failed(GDBusConnection* connection);

private:
    using Clock = std::chrono::steady_clock;

    GObjectPtr<GDBusConnection> open();

    std::mutex lock_;
    GObjectPtr<GDBusConnection> bus_;
    Clock::time_point retry_{};
};

}  // namespace vek
