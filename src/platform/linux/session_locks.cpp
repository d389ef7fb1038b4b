/*
 * Tells whether login1 reports this session as locked and whether the screensaver is active, from
 * answers that a background thread keeps current. That thread connects to both buses, subscribes
 * to their signals, reads the first values and then runs a GLib loop whose callbacks store each
 * change. The public methods copy a kept answer under the tracker's lock, and make a blocking call
 * of their own while an answer is not tracked. Bus errors are freed without being reported, so a
 * failure reaches the caller as an empty optional.
 */
#include "platform/linux/session_locks.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/glib_loop.h"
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
        // With XDG_RUNTIME_DIR set to /run/user/1000 this tests /run/user/1000/bus. A missing
        // path, or one that is not a socket, counts as no session bus.
        if (!runtime || ::stat((std::string(runtime) + "/bus").c_str(), &info) != 0 ||
            !S_ISSOCK(info.st_mode)) {
            return nullptr;
        }
    }
    GError* rawError = nullptr;
    // GLib hands out one shared connection per bus type, so the tracker and a direct request work
    // on the same connection while either holds a reference.
    GObjectPtr<GDBusConnection> connection(g_bus_get_sync(type, nullptr, &rawError));
    GErrorPtr error(rawError);
    return connection;
}

// Null stands for every kind of failure: an error reply, the timeout, a service that is not
// running, or a reply of another type. A floating `parameters` is consumed by GDBus, so callers
// pass g_variant_new's result without releasing it.
GVariantPtr call(GDBusConnection* connection, const char* destination, const char* path,
                 const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* replyType) {
    GError* rawError = nullptr;
    // GLib checks the reply against `replyType` and fails the call on a mismatch, which is why
    // callers unpack with a fixed format string and no check of their own.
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
    // Get wraps the value in a variant. Unpacking "v" yields a new reference, which `value` must
    // own.
    g_variant_get(reply.get(), "(v)", &rawValue);
    GVariantPtr value(rawValue);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        return std::nullopt;
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";

// Our own session when we run inside one; none otherwise.
std::optional<std::string> ownSessionPath(GDBusConnection* system) {
    auto session =
        call(system, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
             g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"));
    if (!session) {
        return std::nullopt;
    }
    const char* objectPath = nullptr;
    // "&o" borrows the text from the reply, so the path is copied into a string before `session`
    // is released.
    g_variant_get(session.get(), "(&o)", &objectPath);
    if (!objectPath || !*objectPath) {
        return std::nullopt;
    }
    return std::string(objectPath);
}

std::optional<bool> lockedHint(GDBusConnection* system, const std::string& path) {
    return booleanProperty(system, kLogin, path.c_str(), "org.freedesktop.login1.Session", "LockedHint");
}

// None means that nobody answered, which is not the same as false, an answer that the screensaver
// is inactive.
std::optional<bool> screenSaverGetActive(GDBusConnection* session) {
    auto reply = call(session, kScreenSaver, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                      "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
    if (!reply) {
        return std::nullopt;
    }
    gboolean active = FALSE;
    g_variant_get(reply.get(), "(b)", &active);
    return active != FALSE;
}

}  // namespace

struct SessionLocks::Tracker {
    // One kept answer. `tracked` turns true once its subscriptions are in place (or its bus is known to be
    // missing); until then, and for ever when it stays false, the answer is read by a call.
    struct Kept {
        bool tracked = false;
        // None together with `tracked` is a final answer, "silent", and spares the reader a call.
        std::optional<bool> value;
    };

    // Held only to copy or store an answer. Bus calls finish before it is taken, so a slow bus
    // does not hold up a reader of a kept answer.
    std::mutex lock;
    Kept login;  // guarded by lock
    Kept saver;  // guarded by lock

    // The signals thread's own; touched only there (and in the destructor, after the join).
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GObjectPtr<GDBusConnection> system;
    GObjectPtr<GDBusConnection> session;
    std::string sessionPath;
    // The raw pointers stay valid through `system` and `session`, so unsubscribing has to come
    // before those are reset.
    std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
    std::thread thread;

    Tracker() {
        // Started in the constructor's body, when every member is initialised, because the thread
        // uses them at once.
        thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "qor.vek.session");
            // GDBus delivers a subscription's signals to the context that was the thread's default
            // when subscribing, so this must come before subscribe().
            g_main_context_push_thread_default(context);
            subscribe();
            g_main_loop_run(loop);
            for (auto& [connection, id] : subscriptions) {
                g_dbus_connection_signal_unsubscribe(connection, id);
            }
            // Pending deliveries of the removed subscriptions are dropped with the context's sources.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_pop_thread_default(context);
        });
    }
    ~Tracker() {
        // A short-lived owner may go while the subscriptions are still being made, before the loop runs.
        quitThroughContext(context, loop);
        // The callbacks hold a raw pointer to this object. Once the thread has ended, its
        // subscriptions are removed, and the connections, loop and context can be released.
        thread.join();
        system.reset();
        session.reset();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Value and flag change under one lock, so a reader cannot see `tracked` set with the value
    // still missing. The member pointer picks which answer is stored.
    void keep(Kept Tracker::*which, std::optional<bool> value) {
        std::lock_guard guard(lock);
        (this->*which).value = value;
        (this->*which).tracked = true;
    }

    // A null `path` or `arg0` matches anything. `this` travels as the user data and comes back to
    // the static callbacks through self().
    guint watch(GDBusConnection* connection, const char* sender, const char* interface, const char* member,
                const char* path, const char* arg0, GDBusSignalCallback callback) {
        guint id = g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
        subscriptions.emplace_back(connection, id);
        return id;
    }

    // Subscribes first and reads the current value afterwards, so a change in between is not lost.
    void subscribe() {
        system = bus(G_BUS_TYPE_SYSTEM);
        if (!system) {
            // A missing bus is kept as silence. If the bus is there but we have no session,
            // neither branch runs, `login` stays untracked and each request makes its own calls.
            keep(&Tracker::login, std::nullopt);
        } else if (auto path = ownSessionPath(system.get())) {
            sessionPath = *path;
            // The signal's first argument is the interface whose properties changed, so `arg0`
            // keeps out changes of the object's other interfaces.
            watch(system.get(), kLogin, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  sessionPath.c_str(), "org.freedesktop.login1.Session", &Tracker::loginChanged);
            watch(system.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  "/org/freedesktop/DBus", kLogin, &Tracker::loginOwnerChanged);
            // A signal arriving during this read waits in the context, since the loop is not
            // running yet, and is applied after the value read here.
            keep(&Tracker::login, lockedHint(system.get(), sessionPath));
        }
        session = bus(G_BUS_TYPE_SESSION);
        if (!session) {
            keep(&Tracker::saver, std::nullopt);
            return;
        }
        watch(session.get(), kScreenSaver, "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr, nullptr,
              &Tracker::saverChanged);
        watch(session.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
              "/org/freedesktop/DBus", kScreenSaver, &Tracker::saverOwnerChanged);
        keep(&Tracker::saver, screenSaverGetActive(session.get()));
    }

    static Tracker& self(gpointer data) { return *static_cast<Tracker*>(data); }
    // The signal carries the name, its old owner and its new one. An empty new owner, as in (name,
    // ":1.42", ""), means the service left; (name, "", ":1.57") means it arrived.
    static bool ownerGone(GVariant* parameters) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        return !newOwner || !*newOwner;
    }

    // The arguments are the interface, a dictionary of new values and a list of names announced
    // without values. If LockedHint is in neither, the kept answer stands.
    static void loginChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
            return;
        }
        Tracker& tracker = self(data);
        GVariantPtr changed(g_variant_get_child_value(parameters, 1));
        GVariantPtr hint(g_variant_lookup_value(changed.get(), "LockedHint", G_VARIANT_TYPE_BOOLEAN));
        if (hint) {
            tracker.keep(&Tracker::login, g_variant_get_boolean(hint.get()) != FALSE);
            return;
        }
        // Announced without its value: read it.
        GVariantPtr invalidated(g_variant_get_child_value(parameters, 2));
        // Only the array is allocated here; the strings belong to `invalidated`. Hence g_free on
        // the array alone, after the loop.
        const gchar** names = g_variant_get_strv(invalidated.get(), nullptr);
        bool named = false;
        for (const gchar** name = names; name && *name; ++name) {
            named = named || std::string_view(*name) == "LockedHint";
        }
        g_free(names);
        if (named) {
            // This may block the signals thread until the timeout; meanwhile readers still get the
            // previous answer.
            tracker.keep(&Tracker::login, lockedHint(tracker.system.get(), tracker.sessionPath));
        }
    }
    static void loginOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer data) {
        Tracker& tracker = self(data);
        // A departed service must not leave its last answer behind. A new owner is asked afresh,
        // as its state may differ.
        tracker.keep(&Tracker::login, ownerGone(parameters)
                                          ? std::nullopt
                                          : lockedHint(tracker.system.get(), tracker.sessionPath));
    }
    static void saverChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean active = FALSE;
        g_variant_get(parameters, "(b)", &active);
        self(data).keep(&Tracker::saver, active != FALSE);
    }
    static void saverOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer data) {
        Tracker& tracker = self(data);
        // ActiveChanged reports only changes, so the state a new screensaver starts with has to be
        // read.
        tracker.keep(&Tracker::saver,
                     ownerGone(parameters) ? std::nullopt : screenSaverGetActive(tracker.session.get()));
    }
};

// Does not wait for the subscriptions; requests made before they are ready take the direct path.
SessionLocks::SessionLocks() : tracker_(std::make_unique<Tracker>()) {}

// Defaulted here because unique_ptr needs the complete Tracker to destroy it. This blocks until
// the signals thread has ended.
SessionLocks::~SessionLocks() = default;

std::optional<bool> SessionLocks::loginManagerLocked() {
    {
        std::lock_guard guard(tracker_->lock);
        if (tracker_->login.tracked) {
            return tracker_->login.value;
        }
    }
    // The lock is already released, so the thread can store its answer meanwhile. This path makes
    // up to two calls of 500 ms each, about a second at worst besides connecting.
    auto system = bus(G_BUS_TYPE_SYSTEM);
    if (!system) {
        return std::nullopt;
    }
    // Our own session when we run inside one; otherwise logind's choice of the user's display session.
    std::string path = ownSessionPath(system.get()).value_or("/org/freedesktop/login1/session/auto");
    return lockedHint(system.get(), path);
}

std::optional<bool> SessionLocks::screenSaverActive() {
    {
        std::lock_guard guard(tracker_->lock);
        if (tracker_->saver.tracked) {
            return tracker_->saver.value;
        }
    }
    // One call only, so at most about 500 ms besides connecting.
    auto session = bus(G_BUS_TYPE_SESSION);
    if (!session) {
        return std::nullopt;
    }
    return screenSaverGetActive(session.get());
}

}  // namespace vek
