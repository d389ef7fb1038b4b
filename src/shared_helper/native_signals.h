#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace vek {

// SIGTERM and SIGINT for the serve process, delivered in an event loop of their own ("qor.vek.signals", an
// asio::signal_set on a dedicated thread) rather than in a signal handler, and not on the main loop: a
// stop must begin (clients closed, hard stop armed) even while the main loop is busy. While it lives,
// neither signal's default action can end the process, and SIGPIPE is ignored for the whole process (a
// client that vanished gives a write error, never the helper's death).
//
// Threads: construct and destroy on one thread (the main context), never inside `onSignal`; `onSignal`
// runs on the signals thread, once per signal received, and must only do what is safe from any thread
// (post the rest to the main context). Owner: the server.
class NativeSignals {
public:
    explicit NativeSignals(std::function<void(int signal)> onSignal);
    ~NativeSignals();
    NativeSignals(const NativeSignals&) = delete;
    NativeSignals& operator=(const NativeSignals&) = delete;

private:
    struct State;
    static void waitForNext(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vek
