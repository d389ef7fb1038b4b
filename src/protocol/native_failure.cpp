/*
 * Builds the failure records that the program throws and converts them to and from JSON. The
 * factories are pure: each pairs a code with a message and returns a new record, without logging,
 * throwing or touching shared state, so the caller decides when to throw. From there a record
 * leaves as a reply to one request or as a standalone error line, and an error line received from
 * a helper is read back into a record. Several factories share one code and differ just in
 * wording, so the code names the broad kind of failure and the message names the exact case.
 */
#include "protocol/native_failure.h"

#include <cstring>

#include "protocol/json_value.h"

namespace vek {

// Nests code and message under "error" and puts the request's id beside it. The result is a value,
// not text, so the caller still has to encode it. JSONValue is merely forward-declared in the
// header, which is why the body lives here, where the full type is known. The accessibility number
// is left out.
JSONValue NativeFailure::reply(const std::optional<std::string>& id) const {
    JSONValue::Object error{{"code", JSONValue(code_)}, {"message", JSONValue(message_)}};
    // The "id" key is present even without an id, so a client can rely on both keys. Both arms are
    // spelled as JSONValue to give the conditional one type; a bare nullptr beside *id would be
    // converted towards std::string instead of becoming JSON null. An id that is an empty string
    // is still an id and stays "", not null.
    return JSONValue(JSONValue::Object{{"error", JSONValue(std::move(error))},
                                       {"id", id ? JSONValue(*id) : JSONValue(nullptr)}});
}

// Unlike reply(), this form is flat, has no id and is already encoded. The "type" member is what
// marks the line as an error.
std::string NativeFailure::errorLine() const {
    // The order written here doesn't matter: Object is a sorted map, so the text comes out as
    // code, message, type.
    const JSONValue line(JSONValue::Object{{"type", "error"}, {"code", code_}, {"message", message_}});
    // encodeDefault adds no line feed, so it is appended here; a reader that works line by line
    // would otherwise keep waiting. This form also escapes slashes: "host/helper" in a permission
    // message is written as "host\/helper", while the wire form of a reply leaves it alone. Both
    // decode to the same string.
    return encodeDefault(line) + "\n";
}

// The reverse of errorLine(), and tolerant of any JSON value. Indexing something that is not an
// object gives null, and string() gives nullptr for anything but a string, so a number, an array
// or {"code":5} ends in the fallbacks instead of an exception. "type" is not looked at, so the
// caller must already have ruled out a ready line. The accessibility number never travels, so a
// record that had one does not compare equal after a round trip.
NativeFailure NativeFailure::fromErrorLine(const JSONValue& line) {
    const std::string* code = line["code"].string();
    const std::string* message = line["message"].string();
    // The two fallbacks are independent: {"code":"NATIVE_IO"} gives NATIVE_IO with the default
    // message. An empty string counts as present and is kept. The strings are copied into the
    // record, so the result does not depend on the lifetime of the parsed line.
    return {code ? *code : "NATIVE_STARTUP", message ? *message : "Shared helper startup failed"};
}

// This and the factories after it that take a std::string own their argument and move it into the
// record, so a temporary is not copied again. The braced return calls the converting constructor,
// which must stay non-explicit for this to compile, and leaves the accessibility number empty.
NativeFailure NativeFailure::nativeError(std::string message) {
    return {"NATIVE_ERROR", std::move(message)};
}
NativeFailure NativeFailure::nativeIO(std::string message) {
    return {"NATIVE_IO", std::move(message)};
}
NativeFailure NativeFailure::invalidArgument(std::string message) {
    return {"INVALID_ARGUMENT", std::move(message)};
}
NativeFailure NativeFailure::invalidRequest(std::string message) {
    return {"INVALID_REQUEST", std::move(message)};
}
NativeFailure NativeFailure::unsupported(std::string message) {
    return {"UNSUPPORTED", std::move(message)};
}
NativeFailure NativeFailure::startupFailure(std::string message) {
    return {"NATIVE_STARTUP", std::move(message)};
}
NativeFailure NativeFailure::foregroundRequired(std::string message) {
    return {"FOREGROUND_REQUIRED", std::move(message)};
}
NativeFailure NativeFailure::panelNotReady(std::string message) {
    return {"PANEL_NOT_READY", std::move(message)};
}
NativeFailure NativeFailure::permissionDenied(std::string message) {
    return {"PERMISSION_DENIED", std::move(message)};
}
// The error number is a parameter, not read from errno here, so the caller must save errno before
// any call that could overwrite it. systemCall("bind", 48) gives "bind failed (errno 48)". The
// number is printed raw, which keeps the text independent of the system's error wording.
NativeFailure NativeFailure::systemCall(std::string_view operation, int errorNumber) {
    return {"NATIVE_IO", std::string(operation) + " failed (errno " + std::to_string(errorNumber) + ")"};
}
// Must keep the same wording as systemCall(); the code alone tells a client that the helper never
// got going.
NativeFailure NativeFailure::startupCall(std::string_view operation, int errorNumber) {
    return {"NATIVE_STARTUP", std::string(operation) + " failed (errno " + std::to_string(errorNumber) + ")"};
}
// Maps one accessibility error to a permission problem that the user can fix, and the rest to a
// general error. accessibility("press", -25211) gives PERMISSION_DENIED with "Accessibility press
// failed with error -25211"; with -25204 the code is NATIVE_ERROR and the text differs only in the
// number.
NativeFailure NativeFailure::accessibility(std::string_view operation, std::int32_t errorNumber) {
    // Spelled as a number because no platform header is included here; it has to match the
    // system's kAXErrorAPIDisabled.
    constexpr std::int32_t apiDisabled = -25211;
    // The number is passed twice on purpose: once as text for the client, once as the third field,
    // so that code inside the helper can test it without parsing the message.
    return {errorNumber == apiDisabled ? "PERMISSION_DENIED" : "NATIVE_ERROR",
            "Accessibility " + std::string(operation) + " failed with error " + std::to_string(errorNumber),
            errorNumber};
}

// The five cancellation factories from here on share NATIVE_CANCELLED, so the reason is visible
// only in the message. Equality compares messages too, so two different cancellations are not
// equal.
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
NativeFailure NativeFailure::captureCancelled() {
    return {"NATIVE_CANCELLED", "Capture cancelled; late frames are discarded"};
}
// Shares NATIVE_TIMEOUT with responseTimedOut(), though that one is about waiting for a reply.
// Timeouts before the helper is usable have their own code, NATIVE_STARTUP_TIMEOUT.
NativeFailure NativeFailure::deadlineExceeded() {
    return {"NATIVE_TIMEOUT", "Native operation exceeded its deadline"};
}
// Kept apart from the timeout and cancellation codes because here the work may still be running,
// so a client can't assume that it has ended.
NativeFailure NativeFailure::unresponsive() {
    return {"NATIVE_UNRESPONSIVE", "Native operation did not stop after cancellation"};
}
NativeFailure NativeFailure::responseTimedOut() {
    return {"NATIVE_TIMEOUT", "Shared helper response timed out"};
}

NativeFailure NativeFailure::concurrentAdmission() {
    return {"NATIVE_PROTOCOL", "Concurrent helper request admission"};
}
NativeFailure NativeFailure::invalidEnvelope() {
    return {"INVALID_REQUEST", "Expected exactly id, method and params"};
}
// The method name is inserted as received. Quotes or control characters in it are left for the
// JSON encoder to escape, so don't escape them here as well.
NativeFailure NativeFailure::unsupportedOperation(std::string_view method) {
    return {"UNSUPPORTED", "Unsupported native operation: " + std::string(method)};
}
// The argument opens the sentence, so it should be a capitalised subject: "Drag" gives "Drag is
// not supported by this helper yet".
NativeFailure NativeFailure::notSupportedYet(std::string_view what) {
    return {"UNSUPPORTED", std::string(what) + " is not supported by this helper yet"};
}
NativeFailure NativeFailure::requestLimit() {
    return {"NATIVE_REQUEST_LIMIT", "Request exceeded helper byte limit"};
}
// Has the same code as replyOverClientLimit(); the wording tells which side's limit was hit.
NativeFailure NativeFailure::responseLimit() {
    return {"NATIVE_RESPONSE_LIMIT", "Reply exceeded helper byte limit"};
}
NativeFailure NativeFailure::replyOverClientLimit() {
    return {"NATIVE_RESPONSE_LIMIT", "Shared helper reply exceeded its byte limit"};
}
NativeFailure NativeFailure::replyWriteFailed() {
    return {"NATIVE_IO", "Encoding or writing helper reply failed"};
}
NativeFailure NativeFailure::unknownWorkerOutcome() {
    return {"NATIVE_ERROR", "Unknown worker outcome"};
}
NativeFailure NativeFailure::helperClosing() {
    return {"NATIVE_CLOSED", "Helper is closing"};
}
NativeFailure NativeFailure::socketClosed() {
    return {"NATIVE_IO", "Helper socket is closed"};
}
NativeFailure NativeFailure::socketWriteTimedOut() {
    return {"NATIVE_IO", "Helper socket write timed out"};
}
NativeFailure NativeFailure::socketReadFailed(std::string_view description) {
    return {"NATIVE_IO", "Reading helper socket failed: " + std::string(description)};
}
// The stream stopped partway through a reply, hence a protocol error. closedBeforeReply() covers a
// close with no reply at all and has its own code, NATIVE_EOF, so a client can tell the two apart
// without reading text.
NativeFailure NativeFailure::endedInsideReply() {
    return {"NATIVE_PROTOCOL", "Shared helper ended inside a reply"};
}
NativeFailure NativeFailure::closedBeforeReply() {
    return {"NATIVE_EOF", "Shared helper closed before its operation reply"};
}
NativeFailure NativeFailure::unexpectedCleanupResponse() {
    return {"NATIVE_PROTOCOL", "Unexpected response during stdio cleanup"};
}

// 16384 is fixed text, not computed from the limit that the reader enforces. If that limit
// changes, this message has to change with it.
NativeFailure NativeFailure::helloTooLong() {
    return {"NATIVE_REQUEST_LIMIT", "Shared helper hello exceeded 16384 bytes"};
}
NativeFailure NativeFailure::helloTimedOut() {
    return {"NATIVE_STARTUP_TIMEOUT", "Shared helper hello timed out"};
}
NativeFailure NativeFailure::invalidHello() {
    return {"NATIVE_PROTOCOL", "Invalid shared helper hello"};
}
// The protocol number is part of the literal too, so a new protocol version needs an edit here.
NativeFailure NativeFailure::helloMismatch() {
    return {"NATIVE_PROTOCOL", "Expected shared helper protocol 1 hello for this runtime"};
}
NativeFailure NativeFailure::helloRejected() {
    return {"NATIVE_PROTOCOL", "Shared helper rejected stdio client hello"};
}
NativeFailure NativeFailure::clientNotAccepted() {
    return {"NATIVE_STARTUP_TIMEOUT", "Shared helper did not accept the stdio client"};
}
NativeFailure NativeFailure::helperNotReady() {
    return {"NATIVE_STARTUP_TIMEOUT", "Existing shared helper did not become ready"};
}
NativeFailure NativeFailure::unknownStartupFailure() {
    return {"NATIVE_STARTUP", "The helper failed with an unknown error"};
}
// One message covers file type, mode and owner, so it does not say which condition failed. Mode
// 0700 gives access to the owner alone; the lock file's 0600 is the same without the execute bit.
NativeFailure NativeFailure::runtimeDirectoryUnsafe() {
    return {"NATIVE_RUNTIME_DIRECTORY",
            "Shared helper directory must be a real 0700 directory owned by the current user"};
}
NativeFailure NativeFailure::lockFileUnsafe() {
    return {"NATIVE_RUNTIME_DIRECTORY", "Helper lock must be a regular 0600 file owned by the current user"};
}
NativeFailure NativeFailure::socketNotOwned() {
    return {"NATIVE_RUNTIME_DIRECTORY", "Refusing to replace a non-owned Unix socket"};
}
NativeFailure NativeFailure::runtimeConflict() {
    return {
        "NATIVE_RUNTIME_CONFLICT",
        "Another helper version is using this executable path; close its clients before switching versions"};
}
// Concerns the helper's own executable and is therefore an I/O failure. The similar
// executableUnidentified() is about the target application and reports APP_UNAVAILABLE.
NativeFailure NativeFailure::helperExecutableUnidentified() {
    return {"NATIVE_IO", "Cannot identify helper executable"};
}

NativeFailure NativeFailure::sessionLocked() {
    return {"SESSION_LOCKED", "macOS is locked; unlock it and read fresh state before resuming"};
}
NativeFailure NativeFailure::sessionUnavailable() {
    return {"SESSION_UNAVAILABLE", "No unlocked console session could be verified"};
}
// Has the same code as accessibility() gives for a disabled API, but carries no error number. Code
// that tests accessibilityError() will not recognise this record as an accessibility error.
NativeFailure NativeFailure::accessibilityPermission() {
    return {"PERMISSION_DENIED", "Accessibility permission is required for the responsible host/helper"};
}
NativeFailure NativeFailure::screenRecordingPermission() {
    return {"PERMISSION_DENIED", "Screen Recording permission is required for the responsible host/helper"};
}

NativeFailure NativeFailure::appUnavailable() {
    return {"APP_UNAVAILABLE", "Target application exited or cannot be inspected; select it again"};
}
// STALE_APP means that what the client holds no longer matches the process or executable, and the
// remedy is usually to select the application again. APP_UNAVAILABLE is for when there is no
// usable process or match.
NativeFailure NativeFailure::staleApp() {
    return {"STALE_APP", "Application process changed; call getApp again"};
}
NativeFailure NativeFailure::handlesClosed() {
    return {"STALE_APP", "Helper is closing; acquire fresh application handles"};
}
NativeFailure NativeFailure::appHandleExpired() {
    return {"STALE_APP", "Application handle expired; call getApp again"};
}
NativeFailure NativeFailure::selectionExpired() {
    return {"STALE_APP", "Pending application selection expired; call getApp again"};
}
NativeFailure NativeFailure::executableChangedDuringSelection() {
    return {"STALE_APP", "Application executable changed during selection; select the application again"};
}
NativeFailure NativeFailure::executableChangedBeforeLaunch() {
    return {"STALE_APP", "Application executable changed before launch; select it again"};
}
NativeFailure NativeFailure::selectionChangedDuringLaunch() {
    return {"STALE_APP", "Application selection changed during launch"};
}
NativeFailure NativeFailure::launchIdentityMismatch() {
    return {"STALE_APP", "Launched application does not match the approved signing identity"};
}
NativeFailure NativeFailure::captureIdentityChanged() {
    return {"STALE_APP", "Capture process identity changed"};
}
NativeFailure NativeFailure::executableUnidentified() {
    return {"APP_UNAVAILABLE", "Cannot identify the application executable"};
}
NativeFailure NativeFailure::noMatchingApp() {
    return {"APP_UNAVAILABLE", "No running or installed application matches selector"};
}
NativeFailure NativeFailure::launchReturnedNoProcess() {
    return {"APP_UNAVAILABLE", "Application launch returned no process"};
}
NativeFailure NativeFailure::exitedDuringLaunch() {
    return {"APP_UNAVAILABLE", "Application exited during launch"};
}
NativeFailure NativeFailure::exitedBeforeActivation() {
    return {"APP_UNAVAILABLE", "Application exited before activation"};
}
NativeFailure NativeFailure::activationRefused() {
    return {"NATIVE_ERROR", "macOS refused application activation"};
}
NativeFailure NativeFailure::ambiguousRunningApp() {
    return {"AMBIGUOUS_APP", "Select an exact PID from listApps"};
}
NativeFailure NativeFailure::tooManyMatchingApps() {
    return {"AMBIGUOUS_APP", "Too many matching applications; use a more specific name or path"};
}
NativeFailure NativeFailure::emptyAppQuery() {
    return {"INVALID_ARGUMENT", "Application query must not be empty"};
}
// The reason is the system's own text, so this message is not fixed and may vary by platform and
// locale; errno 2 usually ends it with "No such file or directory". strerror may return a buffer
// that a later call reuses, so its text is copied into the message at once.
NativeFailure NativeFailure::fileUnreadable(std::string_view path, int errorNumber) {
    return {"NATIVE_ERROR",
            "The file " + std::string(path) + " couldn't be read: " + std::strerror(errorNumber)};
}
NativeFailure NativeFailure::identitySpaceExhausted() {
    return {"NATIVE_ERROR", "Native identity space exhausted"};
}

NativeFailure NativeFailure::snapshotExpired() {
    return {"STALE_SNAPSHOT", "Snapshot expired; read fresh getAXState"};
}
NativeFailure NativeFailure::snapshotOfAnotherWindow() {
    return {"STALE_SNAPSHOT", "Snapshot belongs to another window"};
}
// Besides accessibility(), this is the one factory that fills the third field. The number does not
// appear in the message, so the client sees a plain stale snapshot while callers in the helper can
// still examine the cause.
NativeFailure NativeFailure::treeChangedDuringObservation(std::int32_t accessibilityError) {
    return {"STALE_SNAPSHOT", "Accessibility tree changed during observation; read fresh getAXState",
            accessibilityError};
}
NativeFailure NativeFailure::raiseTargetGone() {
    return {"STALE_SNAPSHOT", "Raise target is no longer available"};
}
// An argument error rather than a stale snapshot: the snapshot was found, but the index is not in
// it.
NativeFailure NativeFailure::elementNotInSnapshot() {
    return {"INVALID_ARGUMENT", "elementIndex is absent from the selected snapshot"};
}
NativeFailure NativeFailure::elementWithoutPointerBounds() {
    return {"NATIVE_ERROR", "Element has no pointer bounds"};
}
NativeFailure NativeFailure::elementAndCoordinates() {
    return {"INVALID_ARGUMENT", "Element and coordinate targets cannot be combined"};
}
// One message for no match and for several, since the remedy is the same: use the complete name.
NativeFailure NativeFailure::actionAmbiguous() {
    return {"NATIVE_ERROR", "Action is missing or ambiguous; read details=true and use its complete name"};
}
NativeFailure NativeFailure::hoverAncestryCycle() {
    return {"NATIVE_ERROR", "Accessibility hover ancestry contains a cycle; read fresh state"};
}

NativeFailure NativeFailure::windowUnavailable() {
    return {"WINDOW_UNAVAILABLE", "Window closed or is unavailable; refresh getWindows"};
}
NativeFailure NativeFailure::windowOfAnotherApp() {
    return {"WINDOW_UNAVAILABLE", "Window belongs to another application"};
}
NativeFailure NativeFailure::windowNotCapturable() {
    return {"WINDOW_UNAVAILABLE", "Selected window is not available for capture"};
}
NativeFailure NativeFailure::elementWithoutWindow() {
    return {"WINDOW_UNAVAILABLE", "Element has no app-owned window or sheet; refresh getAXState"};
}
NativeFailure NativeFailure::windowNotRestorable() {
    return {"WINDOW_UNAVAILABLE",
            "Window is not exposed for restoration; read fresh state before deciding whether to activate"};
}
// The argument lands mid-sentence, between the spaces that the two literals supply: "the window"
// gives "Cannot restore the window without activation; ...".
NativeFailure NativeFailure::cannotRestoreWithoutActivation(std::string_view what) {
    return {"UNSUPPORTED", "Cannot restore " + std::string(what) +
                               " without activation; read fresh state before deciding whether to activate"};
}
// Uses the snapshot code, not a window code, because the window itself may be fine and what is
// lacking is an observation of it.
NativeFailure NativeFailure::windowNotObserved() {
    return {"STALE_SNAPSHOT",
            "Window has no observation; read getAXState or take a screenshot before coordinate input"};
}
NativeFailure NativeFailure::windowChangedDuringCheck() {
    return {"WINDOW_CHANGED", "Window moved or resized while checking geometry; read fresh state"};
}
// The message is built from adjacent literals that the compiler joins with nothing between them.
// The space at the end of a piece is therefore part of the text, and rewrapping must keep it.
NativeFailure NativeFailure::windowBoundsDisagree() {
    return {
        "WINDOW_CHANGED",
        "Window display and accessibility bounds disagree. Read fresh state; if unchanged, use AX actions or "
        "explicitly restore the window before capture or coordinate input"};
}
NativeFailure NativeFailure::windowSizeChanged() {
    return {"WINDOW_CHANGED",
            "Window size changed since observation; read getAXState or take a screenshot before coordinate "
            "input"};
}
NativeFailure NativeFailure::windowChangedDuringCapture() {
    return {"WINDOW_CHANGED", "Window moved or resized during capture; observe again"};
}
NativeFailure NativeFailure::windowChangedBeforeHover() {
    return {"WINDOW_CHANGED", "Window moved or resized before hover; read fresh state"};
}

NativeFailure NativeFailure::captureBusy() {
    return {"CAPTURE_BUSY",
            "A previous system capture is still pending; other native operations remain available"};
}
// Capture failures caused by changed geometry use WINDOW_CHANGED, which invites a new observation.
// Impossible dimensions and PNG problems below use NATIVE_ERROR instead.
NativeFailure NativeFailure::captureSurfaceMismatch() {
    return {"WINDOW_CHANGED", "Capture surface does not match the selected window point geometry"};
}
NativeFailure NativeFailure::capturePixelsChanged() {
    return {"WINDOW_CHANGED", "Capture pixel dimensions changed from the selected window geometry"};
}
NativeFailure NativeFailure::invalidPixelDimensions() {
    return {"NATIVE_ERROR", "Capture reported invalid pixel dimensions"};
}
NativeFailure NativeFailure::pngEncodingFailed() {
    return {"NATIVE_ERROR", "PNG encoding failed"};
}
NativeFailure NativeFailure::pngEncoderUnavailable() {
    return {"NATIVE_ERROR", "Cannot create PNG encoder"};
}

NativeFailure NativeFailure::unsupportedMouseButton() {
    return {"INVALID_ARGUMENT", "Unsupported mouse button"};
}
NativeFailure NativeFailure::unsupportedButtonOrClickCount() {
    return {"INVALID_ARGUMENT", "Unsupported mouse button or click count"};
}
NativeFailure NativeFailure::pointOutsideWindow() {
    return {"INVALID_ARGUMENT", "Point is outside the selected window; use window-local macOS points"};
}
// The bounds are wording only and nothing is checked here. The caller's check must agree with
// them: 10 and -10 are allowed, 0 and 11 are not. The same holds for the ranges in
// dragOutOfRange().
NativeFailure NativeFailure::scrollOutOfRange() {
    return {"INVALID_ARGUMENT", "Scroll requires nonzero line deltas within -10...10"};
}
NativeFailure NativeFailure::dragOutOfRange() {
    return {"INVALID_ARGUMENT", "Drag durationMs must be 1...5000 and steps 1...240"};
}
// Reports NATIVE_ERROR, while an unsupported modifier reports INVALID_ARGUMENT, so a client that
// matches on codes sees these two bad names differently.
NativeFailure NativeFailure::unknownKeyName(std::string_view name) {
    return {"NATIVE_ERROR", "Unknown key name: " + std::string(name)};
}
NativeFailure NativeFailure::unsupportedModifier(std::string_view name) {
    return {"INVALID_ARGUMENT", "Unsupported key modifier: " + std::string(name)};
}
NativeFailure NativeFailure::keyboardSourceUnavailable() {
    return {"NATIVE_ERROR", "Could not create keyboard event source"};
}
NativeFailure NativeFailure::pointerSourceUnavailable() {
    return {"NATIVE_ERROR", "Could not create pointer event source"};
}
NativeFailure NativeFailure::windowLocalRoutingUnavailable() {
    return {"NATIVE_ERROR", "Window-local input routing is unavailable on this macOS version"};
}
NativeFailure NativeFailure::pointerMoveUnavailable() {
    return {"NATIVE_ERROR", "Could not create system pointer movement"};
}

NativeFailure NativeFailure::emptySelectionText() {
    return {"INVALID_ARGUMENT", "Selection text must not be empty"};
}
NativeFailure NativeFailure::unsupportedSelectionType() {
    return {"INVALID_ARGUMENT", "Unsupported text selection type"};
}
// The text was found too often, whereas textNotFound() means not at all. They have separate codes
// because the remedies differ: add context here, correct the text there.
NativeFailure NativeFailure::ambiguousText() {
    return {"AMBIGUOUS_TEXT", "Text matches more than once; supply adjacent prefix or suffix"};
}
NativeFailure NativeFailure::textNotFound() {
    return {"TEXT_NOT_FOUND", "Text and adjacent context were not found in this control"};
}
NativeFailure NativeFailure::selectionNotWritable() {
    return {"UNSUPPORTED", "This control does not expose writable text selection"};
}
NativeFailure NativeFailure::textChangedBeforeSelection() {
    return {"STALE_SNAPSHOT", "Text changed before selection; read fresh state"};
}
// Meant for after the selection was requested: the control did not keep it, so typing now could
// affect other text. textChangedBeforeSelection() is the counterpart for before the request.
NativeFailure NativeFailure::selectionNotRetained() {
    return {"SELECTION_CHANGED", "The requested selection was not retained; read fresh state before input"};
}

NativeFailure NativeFailure::unsupportedPasteFormat() {
    return {"INVALID_ARGUMENT", "Paste format must be text or html"};
}
// Concerns the data to be pasted. clipboardOverPreservationLimit() has the same code but is about
// what was on the clipboard beforehand.
NativeFailure NativeFailure::pasteOverLimit() {
    return {"CLIPBOARD_LIMIT", "Paste data exceeds the configured clipboard byte limit"};
}
NativeFailure NativeFailure::clipboardOverPreservationLimit() {
    return {"CLIPBOARD_LIMIT", "Existing clipboard exceeds the configured preservation byte limit"};
}
// The message promises that no input was sent, as does the one for a change while preserving.
// Throw either one only before the paste command goes out, because a client may take it as leave
// to retry.
NativeFailure NativeFailure::clipboardChangedBeforePaste() {
    return {"CLIPBOARD_CHANGED", "Clipboard changed before paste; input was not dispatched"};
}
NativeFailure NativeFailure::clipboardChangedWhilePreserving() {
    return {"CLIPBOARD_CHANGED", "Clipboard changed while preserving it; paste was not dispatched"};
}
NativeFailure NativeFailure::pasteNotPrepared() {
    return {"CLIPBOARD_UNAVAILABLE", "Could not prepare paste contents"};
}
NativeFailure NativeFailure::pasteNotPublished() {
    return {"CLIPBOARD_UNAVAILABLE", "Could not publish paste contents"};
}
NativeFailure NativeFailure::pasteDataNotSupplied() {
    return {"CLIPBOARD_UNAVAILABLE", "Requested paste data could not be supplied"};
}
NativeFailure NativeFailure::clipboardFormatsNotPreserved() {
    return {"CLIPBOARD_UNAVAILABLE", "Existing clipboard formats could not be preserved"};
}
// Restore failures have a code of their own, separate from failing to prepare or publish a paste,
// because here it is the user's earlier clipboard contents that did not come back.
NativeFailure NativeFailure::clipboardFormatsNotReconstructed() {
    return {"CLIPBOARD_RESTORE_FAILED", "Could not reconstruct the original clipboard formats"};
}
NativeFailure NativeFailure::clipboardNotRestored() {
    return {"CLIPBOARD_RESTORE_FAILED", "Could not restore the original clipboard contents"};
}
// The opposite case to clipboardChangedBeforePaste(): the command has already gone out and may
// still take effect. A blind retry could paste twice, hence the advice to inspect first. "the "
// stands as its own literal, and its trailing space separates it from "target".
NativeFailure NativeFailure::pasteNotConsumed() {
    return {
        "PASTE_NOT_CONSUMED",
        "Paste command was dispatched, but clipboard data was not requested within the read deadline. Bring "
        "the "
        "target app to the foreground and focus its text input. Inspect the contents before deciding whether "
        "to retry; a delayed paste may still run."};
}

}  // namespace vek
