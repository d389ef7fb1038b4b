/*
 * Turns command-line options or a client's hello into checked limits and timeouts, and writes such
 * a set back out as a hello. fromHello verifies the message's shape, protocol and runtime key,
 * converts each number to option text and hands the list to fromArguments, which holds the range
 * checks for both routes. The number parsers accept the whole text or nothing, and a bad value
 * ends in an exception, so no half-filled configuration is returned.
 */
#include "execution/helper_configuration.h"

#include <locale.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "protocol/native_failure.h"

namespace vek {

namespace {

// A plain decimal integer with an optional sign: no spaces, no fraction, no exponent.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // from_chars accepts a minus but no plus, so one plus is removed here. Without the check for a
    // minus after it, "+-5" would be read as -5; in "++5" the second plus fails in from_chars.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping early is no error to from_chars: "12kb" gives 12 with end at the k, so end must be
    // compared too. A number beyond 64 bits sets error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Reading numbers must not depend on the process locale (a decimal comma would change what parses).
locale_t cLocale() {
    // Created on the first call, once even if threads race, and kept until the process ends.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// A decimal floating-point number in the C library's syntax, the whole text and nothing else.
std::optional<double> parseDouble(const std::string& text) {
    // strtod_l skips leading white space, so " 5" would pass the end check below. The cast is
    // needed because isspace is undefined for negative char values.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale());
    // Catches trailing characters and an embedded null, which stops the parser short of size().
    // "nan", "inf" and overflowing numbers still get through, so callers must test isfinite.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Parses straight to float, since going through double would round twice. Otherwise it follows
// parseDouble: "1e39" is too large for a float and comes back as infinity, which the caller
// refuses.
std::optional<float> parseFloat(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    char* end = nullptr;
    const float value = strtof_l(text.c_str(), &end, cLocale());
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A byte limit travels to the helper in the hello as a JSON number, a double: above 2^53 it would not
// arrive as given (2^63 - 1 rounds up to 2^63, which no 64-bit integer holds, and the helper refused the
// hello without the client saying why), and no line comes near that size anyway.
constexpr std::int64_t largestByteLimit = std::int64_t{1} << 53;

// Text that is no integer and a number out of range get the same message. Both ends are allowed:
// 1024 and 9007199254740992 pass, 1023 does not.
std::int64_t byteLimit(const std::string& option, const std::string& text) {
    const auto value = parseInteger(text);
    if (!value || *value < 1024 || *value > largestByteLimit) {
        throw NativeFailure::invalidArgument(option + " must be a positive byte limit");
    }
    return *value;
}

// One message covers unreadable text, NaN, infinity, zero and negative numbers. The result is
// still in milliseconds; callers divide it by 1000.
double positiveMilliseconds(const std::string& text, const char* message) {
    const auto value = parseDouble(text);
    if (!value || !std::isfinite(*value) || *value <= 0) {
        throw NativeFailure::invalidArgument(message);
    }
    return *value;
}

// The shortest decimal text that reads back as the same double.
std::string shortestText(double value) {
    // The text may use an exponent, such as "1e-05" for 0.00001, which parseDouble and parseFloat
    // both read.
    std::array<char, 32> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)error;  // 32 bytes always suffice for a double
    return std::string(buffer.data(), end);
}

NativeFailure helloMismatch() {
    return NativeFailure::helloMismatch();
}

// Equal counts plus every name found leave no room for an extra member, as long as the names
// passed in are distinct.
bool hasExactlyMembers(const JSONValue::Object& members, std::initializer_list<std::string_view> names) {
    if (members.size() != names.size()) {
        return false;
    }
    for (std::string_view name : names) {
        if (!members.contains(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

HelperConfiguration HelperConfiguration::fromArguments(const std::vector<std::string>& arguments) {
    HelperConfiguration configuration;
    // Walks in pairs, so index is at an option name on each pass and an odd count shows up as a
    // last name without a value. The value is taken as it stands: "--timeout-ms --ax-timeout-ms"
    // fails as a bad timeout.
    for (std::size_t index = 0; index < arguments.size(); index += 2) {
        const std::string& name = arguments[index];
        if (index + 1 >= arguments.size()) {
            throw NativeFailure::invalidArgument("Missing value for " + name);
        }
        const std::string& value = arguments[index + 1];
        if (name == "--max-request-bytes") {
            configuration.maxRequestBytes = byteLimit(name, value);
        } else if (name == "--max-response-bytes") {
            configuration.maxResponseBytes = byteLimit(name, value);
        } else if (name == "--ax-timeout-ms") {
            const auto milliseconds = parseFloat(value);
            if (!milliseconds || !std::isfinite(*milliseconds) || *milliseconds <= 0) {
                throw NativeFailure::invalidArgument("AX timeout must be positive");
            }
            configuration.axTimeoutSeconds = *milliseconds / 1000.0f;
        } else if (name == "--text-event-interval-ms") {
            const auto milliseconds = parseDouble(value);
            // Unlike the other durations, zero is accepted here. The upper end is included too:
            // 1000 is stored as 1.0 second.
            if (!milliseconds || !std::isfinite(*milliseconds) || *milliseconds < 0 || *milliseconds > 1000) {
                throw NativeFailure::invalidArgument(
                    "Text event interval must be between 0 and 1000 milliseconds");
            }
            configuration.textEventIntervalSeconds = *milliseconds / 1000.0;
        } else if (name == "--shutdown-grace-ms") {
            configuration.shutdownGraceSeconds =
                positiveMilliseconds(value, "Shutdown grace must be positive") / 1000.0;
        } else if (name == "--timeout-ms") {
            configuration.timeoutSeconds =
                positiveMilliseconds(value, "Operation timeout must be positive") / 1000.0;
        } else if (name == "--screenshot-timeout-ms") {
            configuration.screenshotTimeoutSeconds =
                positiveMilliseconds(value, "Operation timeout must be positive") / 1000.0;
        } else {
            throw NativeFailure::invalidArgument("Unknown helper option " + name);
        }
    }
    return configuration;
}

HelperConfiguration HelperConfiguration::fromHello(std::string_view hello, std::string_view runtimeKey) {
    const JSONValue value = decodeJSON(hello);
    const JSONValue::Object* members = value.object();
    if (members == nullptr || !hasExactlyMembers(*members, {"type", "protocol", "runtimeKey", "config"})) {
        throw helloMismatch();
    }
    const std::string* type = value["type"].string();
    const auto protocol = value["protocol"].number();
    const std::string* key = value["runtimeKey"].string();
    const JSONValue& config = value["config"];
    const JSONValue::Object* configMembers = config.object();
    // The order matters: each pointer is tested for null before it is dereferenced, configMembers
    // included. A protocol that is no number is an empty optional, which compares unequal to 1.0.
    if (type == nullptr || *type != "hello" || protocol != 1.0 || key == nullptr || *key != runtimeKey ||
        configMembers == nullptr ||
        !hasExactlyMembers(*configMembers,
                           {"maxRequestBytes", "maxResponseBytes", "axTimeoutMs", "textEventIntervalMs",
                            "screenshotTimeoutMs", "timeoutMs", "graceMs"})) {
        throw helloMismatch();
    }

    // Through option text, so that a range failure names the command-line option exactly as the client's
    // own parser would have.
    auto text = [&](const char* name, bool integral) {
        const auto number = config[name].number();
        if (!number || !std::isfinite(*number)) {
            throw NativeFailure::invalidArgument(std::string(name) + " must be finite");
        }
        if (!integral) {
            return shortestText(*number);
        }
        constexpr double limit = 9223372036854775808.0;  // 2^63
        // The range is tested before the cast because converting a double outside it is undefined.
        // -2^63 fits the integer type and 2^63 does not, hence < on one side and >= on the other.
        // 1048576.0 becomes "1048576"; 1024.5 is refused.
        if (*number != std::trunc(*number) || *number < -limit || *number >= limit) {
            throw NativeFailure::invalidArgument(std::string(name) + " must be an integer");
        }
        return std::to_string(static_cast<std::int64_t>(*number));
    };
    // All seven conversions finish before fromArguments checks ranges, so a timeoutMs that is no
    // number is reported ahead of a maxRequestBytes of 10.
    const std::string maxRequestBytes = text("maxRequestBytes", true);
    const std::string maxResponseBytes = text("maxResponseBytes", true);
    const std::string axTimeoutMs = text("axTimeoutMs", false);
    const std::string textEventIntervalMs = text("textEventIntervalMs", false);
    const std::string screenshotTimeoutMs = text("screenshotTimeoutMs", false);
    const std::string timeoutMs = text("timeoutMs", false);
    const std::string graceMs = text("graceMs", false);
    return fromArguments({"--max-request-bytes", maxRequestBytes, "--max-response-bytes", maxResponseBytes,
                          "--ax-timeout-ms", axTimeoutMs, "--text-event-interval-ms", textEventIntervalMs,
                          "--screenshot-timeout-ms", screenshotTimeoutMs, "--timeout-ms", timeoutMs,
                          "--shutdown-grace-ms", graceMs});
}

JSONValue HelperConfiguration::helloValue(std::string_view runtimeKey) const {
    // fromHello demands exactly these member names, so a field added or renamed here must change
    // there as well, along with its option in fromArguments. Seconds become milliseconds again:
    // the default pause of 0.00025 is sent as 0.25.
    return JSONValue(JSONValue::Object{
        {"type", "hello"},
        {"protocol", 1},
        {"runtimeKey", runtimeKey},
        {"config", JSONValue(JSONValue::Object{
                       {"maxRequestBytes", maxRequestBytes},
                       {"maxResponseBytes", maxResponseBytes},
                       {"axTimeoutMs", static_cast<double>(axTimeoutSeconds) * 1000.0},
                       {"textEventIntervalMs", textEventIntervalSeconds * 1000.0},
                       {"screenshotTimeoutMs", screenshotTimeoutSeconds * 1000.0},
                       {"timeoutMs", timeoutSeconds * 1000.0},
                       {"graceMs", shutdownGraceSeconds * 1000.0},
                   })},
    });
}

}  // namespace vek
