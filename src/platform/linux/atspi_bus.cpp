/*
 * Sends method calls to accessible applications, over a direct connection to the application where
 * one can be had and over the accessibility bus otherwise. A burst is split in two steps: start()
 * groups the calls by destination and sends the direct ones, finish() collects those and then runs
 * the rest on the bus, including direct calls left unanswered by a broken connection. Replies keep
 * the order of the calls, and one deadline covers both steps. Single calls made through call() go
 * by the bus alone. Peers are remembered by bus name, under a lock of their own.
 */
#include "platform/linux/atspi_bus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vek {

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Direct connections remembered at most (each holds a socket while its application lives).
constexpr std::size_t kRememberedPeers = 64;

// What the callback of one bus call needs: the slot for its reply and the burst's shared counter.
// Both must outlive the call.
struct Pending {
    AtspiReply* reply;
    int* outstanding;
};

// Runs on the thread that iterates the burst's context, so the counter needs no lock. It must go
// down on failure as well as on success, or runOnBus would wait forever.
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

// Null counts as a plain failure. The error stays the caller's to free.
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
    // Reached by codes not mapped above, including errors GDBus has no code for but whose D-Bus
    // name it kept. A local error has no such name and ends as kFailure.
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        AXError mapped = atspiErrorOfName(remote);
        g_free(remote);
        return mapped;
    }
    return axerror::kFailure;
}

// The returned pointer is borrowed from session_: callers must not unref it, and a later call that
// finds the connection closed releases it.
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
        // With exit-on-close set, GDBus would end the whole process when the session bus goes
        // away.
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
        // Recorded before the call, so that a second thread does not register the same connection
        // again, and so that the lock is not held during a blocking round trip. A new connection
        // has another address and registers anew.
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

// Null means "use the bus". The first request for a destination costs a round trip and a
// connection attempt, both charged to the caller's deadline; later ones are answered from peers_.
std::shared_ptr<AtspiPeer> AtspiBus::peerFor(GDBusConnection* bus, const std::string& destination,
                                             Clock::time_point deadline) {
    // Only applications have a server of their own; the registry and the bus daemon are well-known names.
    if (!directConnections_ || !destination.starts_with(':')) {
        return nullptr;
    }
    {
        std::lock_guard guard(peersLock_);
        // A null entry is a hit too: it records that this application has no usable server, so it
        // is not asked again.
        if (auto found = peers_.find(destination); found != peers_.end()) {
            // A connection that broke is not tried again: the application left, or its server does not
            // speak with us as it should; the bus still does.
            if (found->second && found->second->broken()) {
                found->second.reset();
            }
            return found->second;
        }
    }
    std::shared_ptr<AtspiPeer> peer;
    // At least 1 ms, because GDBus reads -1 as its own long default timeout. With 300 ms left the
    // call below waits 300 ms, with 5000 ms left it waits kConnectTimeoutMs.
    const int leftMs = static_cast<int>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, destination.c_str(), kRootPath, "org.a11y.atspi.Application", "GetApplicationBusAddress",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, std::min(leftMs, kConnectTimeoutMs),
        nullptr, &error));
    if (reply) {
        // "&s" borrows the string from the reply, so the address is valid only while the reply
        // lives.
        const gchar* address = nullptr;
        g_variant_get(reply.get(), "(&s)", &address);
        peer = AtspiPeer::open(
            address, std::min(deadline, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs)));
    } else if (errorOf(error) == axerror::kCannotComplete) {
        // A busy application may answer later: ask again next time rather than give up on it.
        g_error_free(error);
        return nullptr;
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    // The lock was free during the round trip, so another thread may have stored a peer for this
    // name meanwhile; the later one replaces it.
    std::lock_guard guard(peersLock_);
    // Applications come and go; the names of those gone are forgotten wholesale now and then.
    if (peers_.size() >= kRememberedPeers) {
        // Bursts under way hold their peer by shared_ptr, so clearing the map does not take it
        // from them.
        peers_.clear();
    }
    peers_.insert_or_assign(destination, peer);
    return peer;
}

void AtspiBus::runOnBus(GDBusConnection* bus, std::vector<AtspiCall>& calls,
                        const std::vector<std::size_t>& which, std::vector<AtspiReply>& replies,
                        Clock::time_point deadline) {
    if (which.empty()) {
        return;
    }
    // One timeout for the whole group: the calls go out together, so the wait is about that long
    // however many there are.
    const int timeoutMs = static_cast<int>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    // GDBus delivers each callback to the context that was the thread's default when the call was
    // made. A private one keeps them on this thread and keeps unrelated sources from running in
    // the loop below.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int outstanding = 0;
    // Sized in full beforehand, because each call is given the address of its element and a
    // reallocation would leave it dangling.
    std::vector<Pending> pending(which.size());
    for (std::size_t k = 0; k < which.size(); ++k) {
        AtspiCall& call = calls[which[k]];
        pending[k] = Pending{&replies[which[k]], &outstanding};
        ++outstanding;
        g_dbus_connection_call(bus, call.destination.c_str(), call.path.c_str(), call.interface, call.method,
                               call.arguments.get(), call.replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               timeoutMs, nullptr, finished, &pending[k]);
    }
    // Each call ends by its own timeout at the latest, so this loop ends.
    while (outstanding > 0) {
        g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

AtspiBus::Started::~Started() = default;

std::unique_ptr<AtspiBus::Started> AtspiBus::start(std::vector<AtspiCall> calls, int timeoutMs) {
    std::unique_ptr<Started> started(new Started());
    started->calls_ = std::move(calls);
    std::vector<AtspiCall>& all = started->calls_;
    // Neither calls_ nor replies_ may be resized after this: the direct bursts hold pointers into
    // both.
    started->replies_.resize(all.size());
    started->bus_ = connection();
    if (!started->bus_) {
        for (AtspiReply& reply : started->replies_) {
            reply.error = axerror::kAPIDisabled;
        }
        return started;
    }
    // Set after connecting and registering, so that time is not taken from the caller's timeout,
    // while the search for peers below is.
    started->deadline_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Calls grouped by destination; a burst almost always goes to one application.
    std::map<std::string_view, std::vector<std::size_t>> byDestination;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Calls to :1.5, :1.7 and :1.5 give {0, 2} and {1}; the indexes later put each reply back
        // in its place.
        byDestination[all[i].destination].push_back(i);
    }
    for (auto& [destination, which] : byDestination) {
        std::shared_ptr<AtspiPeer> peer =
            peerFor(started->bus_.get(), std::string(destination), started->deadline_);
        if (!peer) {
            // Only noted here; bus calls are not sent until finish().
            started->onBus_.insert(started->onBus_.end(), which.begin(), which.end());
            continue;
        }
        Started::Direct& direct = started->direct_.emplace_back();
        direct.peer = std::move(peer);
        direct.which = std::move(which);
        for (std::size_t i : direct.which) {
            direct.calls.push_back(&all[i]);
            direct.replies.push_back(&started->replies_[i]);
        }
        direct.burst = direct.peer->send(direct.calls, direct.replies);
    }
    return started;
}

// To be called once for each Started, since the replies are moved out at the end.
std::vector<AtspiReply> AtspiBus::finish(Started& started) {
    for (Started::Direct& direct : started.direct_) {
        std::vector<bool> unanswered;
        if (direct.peer->wait(*direct.burst, unanswered, started.deadline_) == AtspiPeer::Outcome::broken) {
            // Reads only (see `call`): whatever did not come back is asked again on the bus, which also
            // names the failure properly when the application is gone.
            for (std::size_t k = 0; k < direct.which.size(); ++k) {
                if (unanswered[k]) {
                    started.onBus_.push_back(direct.which[k]);
                }
            }
        }
        direct.burst.reset();
    }
    started.direct_.clear();
    // Without a connection start() has already filled each reply with kAPIDisabled, and these are
    // returned as they are.
    if (started.bus_) {
        runOnBus(started.bus_.get(), started.calls_, started.onBus_, started.replies_, started.deadline_);
    }
    started.onBus_.clear();
    return std::move(started.replies_);
}

std::vector<AtspiReply> AtspiBus::run(std::vector<AtspiCall>& calls, int timeoutMs) {
    // The caller's vector is empty afterwards.
    std::unique_ptr<Started> started = start(std::move(calls), timeoutMs);
    return finish(*started);
}

// Stays off direct connections because finish() repeats unanswered calls, and a call that changes
// something could then take effect twice.
AtspiReply AtspiBus::call(AtspiCall call, int timeoutMs) {
    std::vector<AtspiReply> replies(1);
    GObjectPtr<GDBusConnection> connected = connection();
    if (!connected) {
        replies.front().error = axerror::kAPIDisabled;
        return std::move(replies.front());
    }
    std::vector<AtspiCall> calls;
    calls.push_back(std::move(call));
    runOnBus(connected.get(), calls, {0}, replies, Clock::now() + std::chrono::milliseconds(timeoutMs));
    return std::move(replies.front());
}

}  // namespace vek
