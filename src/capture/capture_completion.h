#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/native_failure.h"

namespace vek {

// A window image as PNG file bytes, with its pixel size.
struct CapturedPNG {
    std::vector<std::uint8_t> bytes;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

using CaptureResult = std::variant<CapturedPNG, NativeFailure>;

// The meeting point of one capture call and the system capture it started. The caller installs its
// continuation, the system delivers a result, a cancellation delivers a failure; whichever of the three
// comes last resumes the caller, exactly once, and every later result is dropped (a frame that arrives
// after the caller was answered is thrown away).
//
// Threads: any thread; the continuation runs outside the lock, on the thread that completed the meeting.
// Owner: shared by the capture call, its cancellation handler and the system capture's callbacks.
class CaptureCompletion {
public:
    using Continuation = std::function<void(CaptureResult)>;

    void install(Continuation continuation);
    void finish(CaptureResult result);
    // Marks the capture cancelled (the system sequence stops at its next check) and answers the caller
    // with "NATIVE_CANCELLED".
    void cancel();
    bool isCancelled() const;

    static NativeFailure cancelledFailure();

private:
    mutable std::mutex lock_;
    std::optional<Continuation> continuation_;
    bool finished_ = false;  // a result was delivered (kept in `result_` until taken)
    std::optional<CaptureResult> result_;
    bool cancelled_ = false;
};

}  // namespace vek
