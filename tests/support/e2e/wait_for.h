#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace vek::e2e {

// Polls `condition` until it holds or `timeout` passes; true when it held. For state that offers no
// event to wait on (the window list, a property the window manager sets): the desktop changes within
// milliseconds, so a short interval keeps tests fast, and the timeout only bounds a failing test.
template <typename Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

// Polls `read` (returning an optional) until it gives a value, or gives up after `timeout`.
template <typename Read>
auto waitForValue(Read&& read, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(10)) -> decltype(read()) {
    decltype(read()) value;
    waitFor([&] { return static_cast<bool>(value = read()); }, timeout, interval);
    return value;
}

}  // namespace vek::e2e
