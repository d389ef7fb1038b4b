#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

namespace vek {

// The limits and timeouts of one client connection. The stdio client reads them from its command line
// and sends them in its hello; the shared helper rebuilds them from that hello through the same option
// parser, so both sides validate with the same rules and messages.
//
// Durations are held in seconds (the protocol speaks milliseconds); the AX timeout is a 32-bit float
// because that is the precision of the accessibility messaging timeout it feeds. A plain value.
struct HelperConfiguration {
    std::int64_t maxRequestBytes = 1048576;     // longest request line, line feed included
    std::int64_t maxResponseBytes = 33554432;   // longest reply line, line feed included
    float axTimeoutSeconds = 30.0f;             // accessibility messaging; second cancellation timer
    double shutdownGraceSeconds = 3.0;          // reply write; first cancellation timer; server grace
    double textEventIntervalSeconds = 0.00025;  // pause between typed text events
    double timeoutSeconds = 30.0;               // deadline of every request
    double screenshotTimeoutSeconds = 5.0;      // deadline of a screenshot (with timeoutSeconds)

    // Parses option/value pairs ("--timeout-ms", "2500", ...), the process arguments without the program
    // path. Later occurrences replace earlier ones. Throws NativeFailure "INVALID_ARGUMENT".
    static HelperConfiguration fromArguments(const std::vector<std::string>& arguments);

    // Rebuilds a client's configuration from its hello line. Throws JSONDecodeError for text that is not
    // JSON, NativeFailure "NATIVE_PROTOCOL" for a hello of another shape, protocol or runtime key, and
    // NativeFailure "INVALID_ARGUMENT" for a value out of range (naming the command-line option).
    static HelperConfiguration fromHello(std::string_view hello, std::string_view runtimeKey);

    // The hello object the stdio client sends: protocol 1, the runtime key and every field in
    // milliseconds. fromHello(encodeDefault(helloValue(key)), key) gives this configuration back.
    JSONValue helloValue(std::string_view runtimeKey) const;

    friend bool operator==(const HelperConfiguration&, const HelperConfiguration&) = default;
};

}  // namespace vek
