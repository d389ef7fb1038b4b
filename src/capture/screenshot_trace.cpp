/*
 * Builds one timed JSON record per step of a screenshot request and passes it to one of two
 * outlets. The members common to both come from record(); diagnosticValue() adds the type for the
 * report callback, while encoded() turns the plain record into a text line. mark() picks the
 * outlet and swallows whatever building or sending throws.
 */
#include "capture/screenshot_trace.h"

#include <unistd.h>

namespace vek {

JSONValue::Object ScreenshotTrace::record(std::string_view stage,
                                          std::optional<std::string_view> errorCode) const {
    // The steady clock ignores changes to the system time, so the steps of a request stay
    // comparable. The value keeps its fraction: 1500 microseconds become 1.5.
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started_;
    JSONValue::Object members;
    members.emplace("requestId", JSONValue(requestID_));
    members.emplace("stage", JSONValue(stage));
    members.emplace("elapsedMs", JSONValue(elapsed.count()));
    // Without an error the member is left out altogether rather than written as null.
    if (errorCode) {
        members.emplace("errorCode", JSONValue(*errorCode));
    }
    return members;
}

JSONValue ScreenshotTrace::diagnosticValue(std::string_view stage,
                                           std::optional<std::string_view> errorCode) const {
    JSONValue::Object members = record(stage, errorCode);
    members.emplace("type", JSONValue("diagnostic"));
    return JSONValue(std::move(members));
}

std::string ScreenshotTrace::encoded(std::string_view stage,
                                     std::optional<std::string_view> errorCode) const {
    return "[vek-screenshot] " + encodeDefault(JSONValue(record(stage, errorCode))) + "\n";
}

void ScreenshotTrace::mark(std::string_view stage, std::optional<std::string_view> errorCode) const {
    try {
        // The callback replaces standard error: when it throws, the mark is lost and not written
        // there instead.
        if (report_) {
            report_(diagnosticValue(stage, errorCode));
            return;
        }
        std::string line = encoded(stage, errorCode);
        // One write per line so that marks of several threads do not interleave mid-line.
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // A trace never fails the traced operation.
    }
}

}  // namespace vek
