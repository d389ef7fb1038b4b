#include "platform/linux/accessibility_bus.h"

#include <cstdlib>
#include <string>

namespace vek {

namespace {

// After the bus failed to answer, its users go without it for a while rather than paying the timeout on
// every call (the workspace asks on every launch poll).
constexpr auto kBackoff = std::chrono::seconds(5);

}  // namespace

GObjectPtr<GDBusConnection> AccessibilityBus::connection() {
    std::lock_guard guard(lock_);
    if (bus_ && g_dbus_connection_is_closed(bus_.get())) {
        bus_.reset();
    }
    if (!bus_) {
        if (Clock::now() < retry_) {
            return nullptr;
        }
        bus_ = open();
        if (!bus_) {
            retry_ = Clock::now() + kBackoff;
            return nullptr;
        }
    }
    return GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
}

void AccessibilityBus::failed(GDBusConnection* connection) {
    std::lock_guard guard(lock_);
    if (bus_.get() == connection) {
        bus_.reset();
        retry_ = Clock::now() + kBackoff;
    }
}

GObjectPtr<GDBusConnection> AccessibilityBus::open() {
    std::string address;
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && given[0] != '\0') {
        address = given;
    } else {
        // Without a session bus address GIO would try to autolaunch one through X11: never here.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            return nullptr;
        }
        GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!session) {
            return nullptr;
        }
        GVariantPtr reply(g_dbus_connection_call_sync(
            session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
        if (!reply) {
            return nullptr;
        }
        const gchar* text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        address = text;
    }
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (bus) {
        // The helper outlives a bus that restarts; GDBus must not end the process when it closes.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    }
    return bus;
}

}  // namespace vek
