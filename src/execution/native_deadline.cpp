#include "execution/native_deadline.h"

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cmath>

#include "execution/utility_pool.h"

namespace vek {

struct NativeDeadline::Private {};

NativeDeadline::NativeDeadline(Private, std::function<void()> expired)
    : expired_(std::move(expired)), timer_(asio::make_strand(utilityPool().get_executor())) {}

std::shared_ptr<NativeDeadline> NativeDeadline::start(double seconds, std::function<void()> expired) {
    auto deadline = std::make_shared<NativeDeadline>(Private{}, std::move(expired));
    // Durations come from validated configuration but may still be absurdly large (a timeout of 1e300 ms
    // is "finite and positive"); a year is beyond any request and keeps the clock arithmetic in range.
    constexpr double longest = 365.0 * 24 * 3600;
    double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, longest);
    deadline->timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded)));
    deadline->timer_.async_wait([self = deadline](const std::error_code&) { self->fire(); });
    return deadline;
}

void NativeDeadline::fire() {
    {
        std::lock_guard guard(lock_);
        if (!pending_) {
            return;
        }
        pending_ = false;
    }
    auto expired = std::move(expired_);
    if (expired) {
        expired();
    }
}

void NativeDeadline::cancel() {
    {
        std::lock_guard guard(lock_);
        if (!pending_) {
            return;
        }
        pending_ = false;
    }
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

bool NativeDeadline::isPending() const {
    std::lock_guard guard(lock_);
    return pending_;
}

}  // namespace vek
