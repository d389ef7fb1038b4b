#pragma once

#include <functional>
#include <memory>

#include "execution/event_loop.h"

namespace vek {

// SIGTERM and SIGINT for the serve process, delivered in the event loop rather than in a signal handler
// (asio::signal_set), so that stopping runs as ordinary main-context code. While it lives, neither
// signal's default action can end the process, and SIGPIPE is ignored for the whole process (a client
// that vanished gives a write error, never the helper's death).
//
// Threads: construct and destroy on the main context; `onSignal` runs there, once per signal received.
// Owner: the server.
class NativeSignals {
public:
    NativeSignals(EventLoop& loop, std::function<void(int signal)> onSignal);
    ~NativeSignals();
    NativeSignals(const NativeSignals&) = delete;
    NativeSignals& operator=(const NativeSignals&) = delete;

private:
    struct State;
    static void waitForNext(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace vek
