#include "protocol/native_failure.h"

namespace vek {

NativeFailure NativeFailure::systemCall(std::string_view operation, int errorNumber) {
    return {"NATIVE_IO", std::string(operation) + " failed (errno " + std::to_string(errorNumber) + ")"};
}

NativeFailure NativeFailure::helperCancelled() {
    return {"NATIVE_CANCELLED", "Helper operation cancelled"};
}
NativeFailure NativeFailure::operationCancelled() {
    return {"NATIVE_CANCELLED", "Native operation cancelled"};
}
NativeFailure NativeFailure::clientDisconnected() {
    return {"NATIVE_CANCELLED", "Native client disconnected"};
}
NativeFailure NativeFailure::queuedCancelled() {
    return {"NATIVE_CANCELLED", "Queued operation cancelled"};
}
NativeFailure NativeFailure::deadlineExceeded() {
    return {"NATIVE_TIMEOUT", "Native operation exceeded its deadline"};
}
NativeFailure NativeFailure::unresponsive() {
    return {"NATIVE_UNRESPONSIVE", "Native operation did not stop after cancellation"};
}
NativeFailure NativeFailure::concurrentAdmission() {
    return {"NATIVE_PROTOCOL", "Concurrent helper request admission"};
}
NativeFailure NativeFailure::invalidEnvelope() {
    return {"INVALID_REQUEST", "Expected exactly id, method and params"};
}
NativeFailure NativeFailure::requestLimit() {
    return {"NATIVE_REQUEST_LIMIT", "Request exceeded helper byte limit"};
}
NativeFailure NativeFailure::responseLimit() {
    return {"NATIVE_RESPONSE_LIMIT", "Reply exceeded helper byte limit"};
}
NativeFailure NativeFailure::sessionLocked() {
    return {"SESSION_LOCKED", "macOS is locked; unlock it and read fresh state before resuming"};
}
NativeFailure NativeFailure::sessionUnavailable() {
    return {"SESSION_UNAVAILABLE", "No unlocked console session could be verified"};
}
NativeFailure NativeFailure::appUnavailable() {
    return {"APP_UNAVAILABLE", "Target application exited or cannot be inspected; select it again"};
}
NativeFailure NativeFailure::staleApp() {
    return {"STALE_APP", "Application process changed; call getApp again"};
}
NativeFailure NativeFailure::accessibilityPermission() {
    return {"PERMISSION_DENIED", "Accessibility permission is required for the responsible host/helper"};
}
NativeFailure NativeFailure::screenRecordingPermission() {
    return {"PERMISSION_DENIED", "Screen Recording permission is required for the responsible host/helper"};
}
NativeFailure NativeFailure::accessibility(std::string_view operation, std::int32_t errorNumber) {
    constexpr std::int32_t apiDisabled = -25211;
    return {errorNumber == apiDisabled ? "PERMISSION_DENIED" : "NATIVE_ERROR",
            "Accessibility " + std::string(operation) + " failed with error " + std::to_string(errorNumber),
            errorNumber};
}

}  // namespace vek
