#pragma once

#include <glib.h>

namespace vek {

// Ends `loop`, which runs `context` on a thread of its own, from any thread. Through the context rather
// than g_main_loop_quit: a quit that came before the loop began to run would be lost, and the thread
// would never end.
inline void quitThroughContext(GMainContext* context, GMainLoop* loop) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
}

}  // namespace vek
