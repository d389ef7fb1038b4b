// GCC 12's flow analysis reports a "potential null pointer dereference" inside asio's epoll reactor as
// instantiated for signal_set (scheduler::compensating_work_started). The pointer is the running thread's
// context, which asio guarantees there; the warning is a false positive of the library's code, kept out of
// this one file so that it stays on everywhere else.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "shared_helper/native_signals.h"

#include <signal.h>

#include <asio/signal_set.hpp>

namespace vek {

struct NativeSignals::State {
    State(asio::io_context& context, std::function<void(int)> handler)
        : set(context, SIGTERM, SIGINT), onSignal(std::move(handler)) {}
    asio::signal_set set;
    std::function<void(int)> onSignal;
};

NativeSignals::NativeSignals(EventLoop& loop, std::function<void(int signal)> onSignal)
    : state_(std::make_shared<State>(loop.context(), std::move(onSignal))) {
    ::signal(SIGPIPE, SIG_IGN);
    waitForNext(state_);
}

NativeSignals::~NativeSignals() {
    std::error_code ignored;
    state_->set.cancel(ignored);
}

void NativeSignals::waitForNext(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->set.async_wait([weak](const std::error_code& error, int signal) {
        auto alive = weak.lock();
        if (error || !alive) {
            return;
        }
        // Armed again first: a second SIGTERM while stopping must not fall back to the default action.
        waitForNext(alive);
        alive->onSignal(signal);
    });
}

}  // namespace vek
