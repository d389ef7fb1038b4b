#include "platform/linux/session_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/gobject_ptr.h"

namespace vek {

namespace {

// Short enough that a stalled bus costs a request little; long enough for a loaded system bus.
constexpr int kBusTimeoutMilliseconds = 500;

GObjectPtr<GDBusConnection> bus(GBusType type) {
    if (type == G_BUS_TYPE_SESSION && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        // Without an address GLib would fall back to autolaunching a bus daemon through X11; only the
        // standard per-user socket is acceptable as a fallback.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat info {};
        if (!runtime || ::stat((std::string(runtime) + "/bus").c_str(), &info) != 0 ||
            !S_ISSOCK(info.st_mode)) {
            return nullptr;
        }
    }
    GError* rawError = nullptr;
    GObjectPtr<GDBusConnection> connection(g_bus_get_sync(type, nullptr, &rawError));
    GErrorPtr error(rawError);
    return connection;
}

GVariantPtr call(GDBusConnection* connection, const char* destination, const char* path,
                 const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* replyType) {
    GError* rawError = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection, destination, path, interface, method,
                                                  parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kBusTimeoutMilliseconds, nullptr, &rawError));
    GErrorPtr error(rawError);
    return reply;
}

std::optional<bool> booleanProperty(GDBusConnection* connection, const char* destination, const char* path,
                                    const char* interface, const char* name) {
    auto reply = call(connection, destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
    if (!reply) {
        return std::nullopt;
    }
    GVariant* rawValue = nullptr;
    g_variant_get(reply.get(), "(v)", &rawValue);
    GVariantPtr value(rawValue);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        return std::nullopt;
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

}  // namespace

std::optional<bool> SessionLocks::loginManagerLocked() {
    auto system = bus(G_BUS_TYPE_SYSTEM);
    if (!system) {
        return std::nullopt;
    }
    constexpr const char* login = "org.freedesktop.login1";
    // Our own session when we run inside one; otherwise logind's choice of the user's display session.
    std::string path;
    auto session = call(system.get(), login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())),
                        G_VARIANT_TYPE("(o)"));
    if (session) {
        const char* objectPath = nullptr;
        g_variant_get(session.get(), "(&o)", &objectPath);
        path = objectPath ? objectPath : "";
    }
    if (path.empty()) {
        path = "/org/freedesktop/login1/session/auto";
    }
    return booleanProperty(system.get(), login, path.c_str(), "org.freedesktop.login1.Session", "LockedHint");
}

std::optional<bool> SessionLocks::screenSaverActive() {
    auto session = bus(G_BUS_TYPE_SESSION);
    if (!session) {
        return std::nullopt;
    }
    auto reply = call(session.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                      "org.freedesktop.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
    if (!reply) {
        return std::nullopt;
    }
    gboolean active = FALSE;
    g_variant_get(reply.get(), "(b)", &active);
    return active != FALSE;
}

}  // namespace vek
