#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

class JSONValue;

// The one failure record of the program. Every operation reports failure by throwing it; errors of
// other kinds (errno, GError, D-Bus, xcb, JSON syntax) are turned into it where they arise.
// Only `code` and `message` ever reach a client; `accessibilityError` stays inside the helper so that
// callers of the accessibility layer can tell kinds of failure apart.
//
// Every code and every fixed message a client can receive is worded here, in the factories below, and
// nowhere else: clients match them byte for byte. A site with a message of its own (a backend's
// description, a composed diagnostic) passes it to its code's factory.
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

    // The wire forms of a failure. The reply to request `id` (null when the line had none):
    // {"error":{"code","message"},"id"}.
    JSONValue reply(const std::optional<std::string>& id) const;
    // The line a starting helper or a refused hello answers with: {"code","message","type":"error"},
    // default-encoded, with its line feed.
    std::string errorLine() const;
    // What an error line (any line but a ready one) says; a missing code or message reads as a
    // startup failure.
    static NativeFailure fromErrorLine(const JSONValue& line);

    // Codes with a message of the caller's.
    static NativeFailure nativeError(std::string message);         // NATIVE_ERROR
    static NativeFailure nativeIO(std::string message);            // NATIVE_IO
    static NativeFailure invalidArgument(std::string message);     // INVALID_ARGUMENT
    static NativeFailure invalidRequest(std::string message);      // INVALID_REQUEST
    static NativeFailure unsupported(std::string message);         // UNSUPPORTED
    static NativeFailure startupFailure(std::string message);      // NATIVE_STARTUP
    static NativeFailure foregroundRequired(std::string message);  // FOREGROUND_REQUIRED
    static NativeFailure panelNotReady(std::string message);       // PANEL_NOT_READY
    static NativeFailure permissionDenied(std::string message);    // PERMISSION_DENIED
    // The common form of a failed system call: "<operation> failed (errno <n>)", NATIVE_IO.
    static NativeFailure systemCall(std::string_view operation, int errorNumber);
    // The same form while starting a helper: NATIVE_STARTUP.
    static NativeFailure startupCall(std::string_view operation, int errorNumber);
    // A failed accessibility call: "PERMISSION_DENIED" for -25211 (API disabled), else "NATIVE_ERROR".
    static NativeFailure accessibility(std::string_view operation, std::int32_t errorNumber);

    // Cancellation and time (NATIVE_CANCELLED, NATIVE_TIMEOUT, NATIVE_UNRESPONSIVE).
    static NativeFailure helperCancelled();     // the latch or the task was cancelled
    static NativeFailure operationCancelled();  // the client sent a cancel line
    static NativeFailure clientDisconnected();  // the connection closed mid-request
    static NativeFailure queuedCancelled();     // cancelled while waiting for the native slot
    static NativeFailure captureCancelled();    // a capture abandoned by its caller
    static NativeFailure deadlineExceeded();    // the request's deadline expired
    static NativeFailure unresponsive();        // still running after the grace periods
    static NativeFailure responseTimedOut();    // the stdio client waited too long for a reply

    // Requests, replies and the connection.
    static NativeFailure concurrentAdmission();  // a request while another is active
    static NativeFailure invalidEnvelope();      // not exactly id, method and params
    static NativeFailure unsupportedOperation(std::string_view method);
    static NativeFailure notSupportedYet(
        std::string_view what);                   // "<what> is not supported by this helper yet"
    static NativeFailure requestLimit();          // request line over the byte limit
    static NativeFailure responseLimit();         // reply line over the byte limit
    static NativeFailure replyOverClientLimit();  // the stdio client's own limit
    static NativeFailure replyWriteFailed();
    static NativeFailure unknownWorkerOutcome();
    static NativeFailure helperClosing();  // NATIVE_CLOSED
    static NativeFailure socketClosed();
    static NativeFailure socketWriteTimedOut();
    static NativeFailure socketReadFailed(std::string_view description);
    static NativeFailure endedInsideReply();
    static NativeFailure closedBeforeReply();  // NATIVE_EOF
    static NativeFailure unexpectedCleanupResponse();

    // The shared helper's start, hello and runtime directory.
    static NativeFailure helloTooLong();
    static NativeFailure helloTimedOut();
    static NativeFailure invalidHello();
    static NativeFailure helloMismatch();
    static NativeFailure helloRejected();
    static NativeFailure clientNotAccepted();
    static NativeFailure helperNotReady();
    static NativeFailure unknownStartupFailure();
    static NativeFailure runtimeDirectoryUnsafe();
    static NativeFailure lockFileUnsafe();
    static NativeFailure socketNotOwned();
    static NativeFailure runtimeConflict();
    static NativeFailure helperExecutableUnidentified();

    // Session and permissions.
    static NativeFailure sessionLocked();
    static NativeFailure sessionUnavailable();
    static NativeFailure accessibilityPermission();
    static NativeFailure screenRecordingPermission();

    // Applications and their handles.
    static NativeFailure appUnavailable();
    static NativeFailure staleApp();
    static NativeFailure handlesClosed();
    static NativeFailure appHandleExpired();
    static NativeFailure selectionExpired();
    static NativeFailure executableChangedDuringSelection();
    static NativeFailure executableChangedBeforeLaunch();
    static NativeFailure selectionChangedDuringLaunch();
    static NativeFailure launchIdentityMismatch();
    static NativeFailure captureIdentityChanged();
    static NativeFailure executableUnidentified();
    static NativeFailure noMatchingApp();
    static NativeFailure launchReturnedNoProcess();
    static NativeFailure exitedDuringLaunch();
    static NativeFailure exitedBeforeActivation();
    static NativeFailure activationRefused();
    static NativeFailure ambiguousRunningApp();
    static NativeFailure tooManyMatchingApps();
    static NativeFailure emptyAppQuery();
    static NativeFailure fileUnreadable(std::string_view path, int errorNumber);
    static NativeFailure identitySpaceExhausted();

    // Snapshots and elements.
    static NativeFailure snapshotExpired();
    static NativeFailure snapshotOfAnotherWindow();
    static NativeFailure treeChangedDuringObservation(std::int32_t accessibilityError);
    static NativeFailure raiseTargetGone();
    static NativeFailure elementNotInSnapshot();
    static NativeFailure elementWithoutPointerBounds();
    static NativeFailure elementAndCoordinates();
    static NativeFailure actionAmbiguous();
    static NativeFailure hoverAncestryCycle();

    // Windows and their geometry.
    static NativeFailure windowUnavailable();
    static NativeFailure windowOfAnotherApp();
    static NativeFailure windowNotCapturable();
    static NativeFailure elementWithoutWindow();
    static NativeFailure windowNotRestorable();
    static NativeFailure cannotRestoreWithoutActivation(std::string_view what);
    static NativeFailure windowNotObserved();
    static NativeFailure windowChangedDuringCheck();
    static NativeFailure windowBoundsDisagree();
    static NativeFailure windowSizeChanged();
    static NativeFailure windowChangedDuringCapture();
    static NativeFailure windowChangedBeforeHover();

    // Capture.
    static NativeFailure captureBusy();
    static NativeFailure captureSurfaceMismatch();
    static NativeFailure capturePixelsChanged();
    static NativeFailure invalidPixelDimensions();
    static NativeFailure pngEncodingFailed();
    static NativeFailure pngEncoderUnavailable();

    // Pointer and keyboard.
    static NativeFailure unsupportedMouseButton();
    static NativeFailure unsupportedButtonOrClickCount();
    static NativeFailure pointOutsideWindow();
    static NativeFailure scrollOutOfRange();
    static NativeFailure dragOutOfRange();
    static NativeFailure unknownKeyName(std::string_view name);
    static NativeFailure unsupportedModifier(std::string_view name);
    static NativeFailure keyboardSourceUnavailable();
    static NativeFailure pointerSourceUnavailable();
    static NativeFailure windowLocalRoutingUnavailable();
    static NativeFailure pointerMoveUnavailable();

    // Text selection.
    static NativeFailure emptySelectionText();
    static NativeFailure unsupportedSelectionType();
    static NativeFailure ambiguousText();
    static NativeFailure textNotFound();
    static NativeFailure selectionNotWritable();
    static NativeFailure textChangedBeforeSelection();
    static NativeFailure selectionNotRetained();

    // Clipboard and paste.
    static NativeFailure unsupportedPasteFormat();
    static NativeFailure pasteOverLimit();
    static NativeFailure clipboardOverPreservationLimit();
    static NativeFailure clipboardChangedBeforePaste();
    static NativeFailure clipboardChangedWhilePreserving();
    static NativeFailure pasteNotPrepared();
    static NativeFailure pasteNotPublished();
    static NativeFailure pasteDataNotSupplied();
    static NativeFailure clipboardFormatsNotPreserved();
    static NativeFailure clipboardFormatsNotReconstructed();
    static NativeFailure clipboardNotRestored();
    static NativeFailure pasteNotConsumed();

private:
    std::string code_;
    std::string message_;
    std::optional<std::int32_t> accessibilityError_;
};

}  // namespace vek
