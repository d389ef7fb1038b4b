// GCC 12's flow analysis reports a "potential null pointer dereference" inside asio's epoll reactor as
// instantiated for signal_set (scheduler::compensating_work_started). The pointer is the running thread's
// context, which asio guarantees there; the warning is a false positive of the library's code, kept out of
// this one file so that it stays on everywhere else.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "shared_helper/native_signals.h"

#include <pthread.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

namespace vek {

struct NativeSignals::State {
    explicit State(std::function<void(int)> handler)
        : guard(asio::make_work_guard(context)),
          set(context, SIGTERM, SIGINT),
          onSignal(std::move(handler)) {}
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::signal_set set;
    std::function<void(int)> onSignal;
};

NativeSignals::NativeSignals(std::function<void(int signal)> onSignal)
    : state_(std::make_shared<State>(std::move(onSignal))) {
    ::signal(SIGPIPE, SIG_IGN);
    waitForNext(state_);
    thread_ = std::thread([state = state_] {
        ::pthread_setname_np(::pthread_self(), "qor.vek.signals");
        state->context.run();
    });
}

NativeSignals::~NativeSignals() {
    // Stopping the context ends the thread after the handler that runs now, if any; the set stays
    // registered until it is destroyed below, so a signal meanwhile still finds no default action.
    state_->context.stop();
    thread_.join();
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
