#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_value.h"

namespace vek {

// Timestamps of the steps of one screenshot request, relative to the moment its line was received. In the
// shared helper each mark travels to the client as a diagnostic line through the reply writer; without a
// report callback it goes to standard error with the "[vek-screenshot] " prefix.
//
// Threads: an immutable value; copies may be marked from any thread at once (`report` must allow that).
class ScreenshotTrace {
public:
    using Report = std::function<void(const JSONValue&)>;

    ScreenshotTrace(std::string requestID, std::chrono::steady_clock::time_point started, Report report = {})
        : requestID_(std::move(requestID)), started_(started), report_(std::move(report)) {}

    // Never fails.
    void mark(std::string_view stage, std::optional<std::string_view> errorCode = {}) const;

    // {"type":"diagnostic","requestId",…,"stage",…,"elapsedMs",…[,"errorCode",…]} at the current time.
    JSONValue diagnosticValue(std::string_view stage, std::optional<std::string_view> errorCode = {}) const;

    // The standard-error line: the prefix, the record without `type` in the default encoding, a line feed.
    // Throws JSONEncodeError.
    std::string encoded(std::string_view stage, std::optional<std::string_view> errorCode = {}) const;

    const std::string& requestID() const { return requestID_; }

private:
    JSONValue::Object record(std::string_view stage, std::optional<std::string_view> errorCode) const;

    std::string requestID_;
    std::chrono::steady_clock::time_point started_;
    Report report_;
};

}  // namespace vek
