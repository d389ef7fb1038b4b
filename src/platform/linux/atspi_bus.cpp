#include "platform/linux/atspi_bus.h"

#include <cstdlib>
#include <cstring>

namespace vek {

namespace {

constexpr int kConnectTimeoutMs = 1000;

struct Pending {
    AtspiReply* reply;
    int* outstanding;
};

void finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (value != nullptr) {
        pending->reply->value.reset(value);
        pending->reply->error = axerror::kSuccess;
    } else {
        pending->reply->error = AtspiBus::errorOf(error);
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    --*pending->outstanding;
}

}  // namespace

AXError AtspiBus::errorOf(const GError* error) {
    if (error == nullptr) {
        return axerror::kFailure;
    }
    if (error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_TIMED_OUT) {
            return axerror::kCannotComplete;
        }
        if (error->code == G_IO_ERROR_CLOSED) {
            return axerror::kAPIDisabled;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return axerror::kCannotComplete;
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
                return axerror::kInvalidElement;
            case G_DBUS_ERROR_UNKNOWN_METHOD:
            case G_DBUS_ERROR_UNKNOWN_INTERFACE:
            case G_DBUS_ERROR_UNKNOWN_PROPERTY:
                return axerror::kAttributeUnsupported;
            case G_DBUS_ERROR_DISCONNECTED:
                return axerror::kAPIDisabled;
            default:
                break;
        }
    }
    // Toolkits differ in how they name a vanished object; what matters is the remote error's name.
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        std::string name(remote);
        g_free(remote);
        if (name.ends_with(".UnknownObject") || name.ends_with(".ServiceUnknown") ||
            name.ends_with(".NameHasNoOwner")) {
            return axerror::kInvalidElement;
        }
        if (name.ends_with(".UnknownMethod") || name.ends_with(".UnknownInterface") ||
            name.ends_with(".UnknownProperty")) {
            return axerror::kAttributeUnsupported;
        }
        if (name.ends_with(".NoReply") || name.ends_with(".Timeout")) {
            return axerror::kCannotComplete;
        }
    }
    return axerror::kFailure;
}

GDBusConnection* AtspiBus::session() {
    std::lock_guard guard(lock_);
    if (session_ && !g_dbus_connection_is_closed(session_.get())) {
        return session_.get();
    }
    session_.reset();
    // Without an address GIO would try to autolaunch a session bus through X11: never here.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || address[0] == '\0') {
        return nullptr;
    }
    session_.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (session_) {
        g_dbus_connection_set_exit_on_close(session_.get(), FALSE);
    }
    return session_.get();
}

GObjectPtr<GDBusConnection> AtspiBus::connection() {
    GObjectPtr<GDBusConnection> connection = bus_.connection();
    if (!connection) {
        return connection;
    }
    {
        std::lock_guard guard(lock_);
        if (registered_ == connection.get()) {
            return connection;
        }
        registered_ = connection.get();
    }
    // Applications publish their tree cache only once an assistive technology registered for events,
    // as every screen reader does.
    GVariantPtr registered(g_dbus_connection_call_sync(
        connection.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
        "RegisterEvent",
        g_variant_new("(s@ass)", "object:children-changed", g_variant_new_strv(nullptr, 0), ""), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kConnectTimeoutMs, nullptr, nullptr));
    return connection;
}

std::vector<AtspiReply> AtspiBus::run(std::vector<AtspiCall>& calls, int timeoutMs) {
    std::vector<AtspiReply> replies(calls.size());
    GObjectPtr<GDBusConnection> connected = connection();
    GDBusConnection* bus = connected.get();
    if (bus == nullptr) {
        for (AtspiReply& reply : replies) {
            reply.error = axerror::kAPIDisabled;
        }
        return replies;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int outstanding = 0;
    std::vector<Pending> pending(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        AtspiCall& call = calls[i];
        pending[i] = Pending{&replies[i], &outstanding};
        ++outstanding;
        g_dbus_connection_call(bus, call.destination.c_str(), call.path.c_str(), call.interface, call.method,
                               call.arguments.get(), call.replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               timeoutMs, nullptr, finished, &pending[i]);
    }
    // Each call ends by its own timeout at the latest, so this loop ends.
    while (outstanding > 0) {
        g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return replies;
}

AtspiReply AtspiBus::call(AtspiCall call, int timeoutMs) {
    std::vector<AtspiCall> calls;
    calls.push_back(std::move(call));
    return std::move(run(calls, timeoutMs).front());
}

}  // namespace vek
