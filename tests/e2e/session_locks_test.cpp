// The session's lock keepers as the helper follows them on the testbed's private session bus: a stand-in
// screensaver owns org.freedesktop.ScreenSaver, answers GetActive and announces ActiveChanged; the kept
// answer follows its signals, and its leaving the bus makes the answer silent again.
#include "platform/linux/session_locks.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/wait_for.h"
#include "platform/linux/glib_loop.h"

namespace vek {
namespace {

using namespace std::chrono_literals;

// Serves org.freedesktop.ScreenSaver's GetActive on its own connection and main loop thread.
class StandInScreenSaver {
public:
    StandInScreenSaver() {
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            static const char xml[] =
                "<node><interface name='org.freedesktop.ScreenSaver'>"
                "<method name='GetActive'><arg type='b' direction='out'/></method>"
                "<signal name='ActiveChanged'><arg type='b'/></signal></interface></node>";
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable table = {&StandInScreenSaver::method, nullptr, nullptr, {}};
            registration_ =
                g_dbus_connection_register_object(connection_, "/org/freedesktop/ScreenSaver",
                                                  node->interfaces[0], &table, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            ready_ = true;
            g_main_loop_run(loop_);
            g_dbus_connection_unregister_object(connection_, registration_);
            g_main_context_pop_thread_default(context_);
        });
        e2e::waitFor([this] { return ready_.load(); }, 10000ms);
    }
    ~StandInScreenSaver() {
        quitThroughContext(context_, loop_);
        thread_.join();
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool own() { return request("RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u)); }
    bool release() { return request("ReleaseName", g_variant_new("(s)", "org.freedesktop.ScreenSaver")); }
    void announce(bool active) {
        active_ = active;
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver", "ActiveChanged",
                                      g_variant_new("(b)", active ? TRUE : FALSE), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }
    void setQuietly(bool active) { active_ = active; }

private:
    bool request(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            g_variant_unref(reply);
        }
        return reply != nullptr;
    }
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
        bool active = static_cast<StandInScreenSaver*>(data)->active_.load();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", active ? TRUE : FALSE));
    }

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    guint registration_ = 0;
    std::atomic<bool> ready_{false};
    std::atomic<bool> active_{false};
    std::thread thread_;
};

bool becomes(SessionLocks& locks, std::optional<bool> expected) {
    return e2e::waitFor([&] { return locks.screenSaverActive() == expected; }, 10000ms);
}

TEST(SessionLocksOnTheSessionBus, TheScreenSaverIsFollowedThroughItsSignals) {
    StandInScreenSaver saver;
    saver.setQuietly(true);
    ASSERT_TRUE(saver.own());
    SessionLocks locks;
    EXPECT_TRUE(becomes(locks, true));
    // Only the signal says false (GetActive still answers true): seeing false proves the answer is kept
    // from signals, not asked. Announced until seen, since the subscription may not be in place at once.
    EXPECT_TRUE(e2e::waitFor(
        [&] {
            saver.announce(false);
            saver.setQuietly(true);
            return locks.screenSaverActive() == false;
        },
        10000ms));
    saver.announce(true);
    EXPECT_TRUE(becomes(locks, true));
    // Leaving the bus makes it silent, coming back asks again.
    ASSERT_TRUE(saver.release());
    EXPECT_TRUE(becomes(locks, std::nullopt));
    saver.setQuietly(false);
    ASSERT_TRUE(saver.own());
    EXPECT_TRUE(becomes(locks, false));
}

}  // namespace
}  // namespace vek
