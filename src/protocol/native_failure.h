#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// The one failure record of the program. Every operation reports failure by throwing it; errors of
// other kinds (errno, GError, D-Bus, xcb, JSON syntax) are turned into it where they arise.
// Only `code` and `message` ever reach a client; `accessibilityError` stays inside the helper so that
// callers of the accessibility layer can tell kinds of failure apart.
class NativeFailure : public std::exception {
public:
    NativeFailure(std::string code, std::string message, std::optional<std::int32_t> accessibilityError = {})
        : code_(std::move(code)), message_(std::move(message)), accessibilityError_(accessibilityError) {}

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    std::optional<std::int32_t> accessibilityError() const { return accessibilityError_; }

    const char* what() const noexcept override { return message_.c_str(); }

    // Spelled out: a defaulted comparison would need one on std::exception, which has none.
    friend bool operator==(const NativeFailure& left, const NativeFailure& right) {
        return left.code_ == right.code_ && left.message_ == right.message_ &&
               left.accessibilityError_ == right.accessibilityError_;
    }

    // The common form of a failed system call: "<operation> failed (errno <n>)".
    static NativeFailure systemCall(std::string_view operation, int errorNumber);

    // Shared messages that several subsystems raise.
    static NativeFailure helperCancelled();      // the latch or the task was cancelled
    static NativeFailure operationCancelled();   // the client sent a cancel line
    static NativeFailure clientDisconnected();   // the connection closed mid-request
    static NativeFailure queuedCancelled();      // cancelled while waiting for the native slot
    static NativeFailure deadlineExceeded();     // the request's deadline expired
    static NativeFailure unresponsive();         // still running after the grace periods
    static NativeFailure concurrentAdmission();  // a request while another is active
    static NativeFailure invalidEnvelope();      // not exactly id, method and params
    static NativeFailure requestLimit();         // request line over the byte limit
    static NativeFailure responseLimit();        // reply line over the byte limit
    static NativeFailure sessionLocked();
    static NativeFailure sessionUnavailable();
    static NativeFailure appUnavailable();
    static NativeFailure staleApp();
    static NativeFailure accessibilityPermission();
    static NativeFailure screenRecordingPermission();
    // A failed accessibility call: "PERMISSION_DENIED" for -25211 (API disabled), else "NATIVE_ERROR".
    static NativeFailure accessibility(std::string_view operation, std::int32_t errorNumber);

private:
    std::string code_;
    std::string message_;
    std::optional<std::int32_t> accessibilityError_;
};

}  // namespace vek
