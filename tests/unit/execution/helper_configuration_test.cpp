/*
 * Checks the two ways a configuration is built, from command-line options and from the JSON hello
 * line, and that helloValue carries one into the other without loss. Both inputs give times in
 * milliseconds, which the configuration keeps in seconds. Failures are compared whole, code and
 * message: a bad value is INVALID_ARGUMENT on either path, a hello of the wrong shape or runtime
 * is NATIVE_PROTOCOL, and text that is not JSON raises the decoder's own error. Out-of-range
 * values in a hello get the same messages as the matching options.
 */
#include "execution/helper_configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "failure_of.h"
#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

NativeFailure invalid(std::string message) {
    return {"INVALID_ARGUMENT", std::move(message)};
}

HelperConfiguration parse(std::vector<std::string> arguments) {
    return HelperConfiguration::fromArguments(arguments);
}

TEST(HelperConfiguration, NoArgumentsGiveTheDefaults) {
    const HelperConfiguration configuration = parse({});
    // The byte limits default to 1 MiB (1024 * 1024) for requests and 32 MiB for responses.
    EXPECT_EQ(configuration.maxRequestBytes, 1048576);
    EXPECT_EQ(configuration.maxResponseBytes, 33554432);
    EXPECT_EQ(configuration.axTimeoutSeconds, 30.0f);
    EXPECT_EQ(configuration.shutdownGraceSeconds, 3.0);
    // A quarter of a millisecond, the same value as 0.25 in the hello's textEventIntervalMs.
    EXPECT_EQ(configuration.textEventIntervalSeconds, 0.00025);
    EXPECT_EQ(configuration.timeoutSeconds, 30.0);
    EXPECT_EQ(configuration.screenshotTimeoutSeconds, 5.0);
}

TEST(HelperConfiguration, ReadsEveryOptionInMilliseconds) {
    // Covers the accepted spellings too: 1024 is the lowest byte limit, a leading plus is allowed,
    // and times may use an exponent or a fraction. The "1e3" is parsed and then replaced by the
    // "100" at the end, giving 0.1 seconds.
    const HelperConfiguration configuration =
        parse({"--max-request-bytes", "1024", "--max-response-bytes", "+4096", "--ax-timeout-ms", "1500",
               "--text-event-interval-ms", "0", "--shutdown-grace-ms", "250", "--timeout-ms", "1e3",
               "--screenshot-timeout-ms", "2500.5", "--timeout-ms", "100"});
    EXPECT_EQ(configuration.maxRequestBytes, 1024);
    EXPECT_EQ(configuration.maxResponseBytes, 4096);
    EXPECT_EQ(configuration.axTimeoutSeconds, 1.5f);
    EXPECT_EQ(configuration.textEventIntervalSeconds, 0.0);
    EXPECT_EQ(configuration.shutdownGraceSeconds, 0.25);
    EXPECT_EQ(configuration.timeoutSeconds, 0.1);  // the later occurrence wins
    EXPECT_EQ(configuration.screenshotTimeoutSeconds, 2.5005);
    // The upper bound of the interval is inclusive; the 0 above is its lower bound.
    EXPECT_EQ(parse({"--text-event-interval-ms", "1000"}).textEventIntervalSeconds, 1.0);
}

TEST(HelperConfiguration, RejectsBadOptionsWithTheirMessages) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Byte limits must be plain whole numbers, so a decimal point, an exponent, a space or a
    // second sign is refused with the same message as a number that is too small or overflows.
    // Times are read as floating point, so "nan", "inf" and trailing text such as "5ms" have to be
    // refused explicitly. An option without a value is reported even when valid options came
    // before it.
    const Case cases[] = {
        {{"--timeout-ms"}, "Missing value for --timeout-ms"},
        {{"--timeout-ms", "5", "--ax-timeout-ms"}, "Missing value for --ax-timeout-ms"},
        {{"--verbose", "1"}, "Unknown helper option --verbose"},
        {{"--Timeout-ms", "1"}, "Unknown helper option --Timeout-ms"},
        {{"--max-request-bytes", "1023"}, "--max-request-bytes must be a positive byte limit"},
        {{"--max-request-bytes", "-2048"}, "--max-request-bytes must be a positive byte limit"},
        {{"--max-request-bytes", "2048.0"}, "--max-request-bytes must be a positive byte limit"},
        {{"--max-request-bytes", " 2048"}, "--max-request-bytes must be a positive byte limit"},
        {{"--max-request-bytes", "+-2048"}, "--max-request-bytes must be a positive byte limit"},
        {{"--max-request-bytes", "99999999999999999999"},
         "--max-request-bytes must be a positive byte limit"},
        // Above 2^53 a limit would not reach the helper unchanged in the hello's JSON number.
        {{"--max-request-bytes", "9007199254740993"}, "--max-request-bytes must be a positive byte limit"},
        {{"--max-response-bytes", "9223372036854775807"},
         "--max-response-bytes must be a positive byte limit"},
        {{"--max-response-bytes", "1e6"}, "--max-response-bytes must be a positive byte limit"},
        {{"--max-response-bytes", ""}, "--max-response-bytes must be a positive byte limit"},
        {{"--ax-timeout-ms", "0"}, "AX timeout must be positive"},
        {{"--ax-timeout-ms", "nan"}, "AX timeout must be positive"},
        {{"--ax-timeout-ms", "1e40"}, "AX timeout must be positive"},  // infinite as a 32-bit float
        {{"--text-event-interval-ms", "1000.5"},
         "Text event interval must be between 0 and 1000 milliseconds"},
        {{"--text-event-interval-ms", "-0.5"}, "Text event interval must be between 0 and 1000 milliseconds"},
        {{"--shutdown-grace-ms", "inf"}, "Shutdown grace must be positive"},
        {{"--timeout-ms", "fast"}, "Operation timeout must be positive"},
        {{"--timeout-ms", "5ms"}, "Operation timeout must be positive"},
        {{"--screenshot-timeout-ms", "-5"}, "Operation timeout must be positive"},
        // The first failure ends parsing.
        {{"--timeout-ms", "0", "--verbose", "1"}, "Operation timeout must be positive"},
    };
    for (const Case& c : cases) {
        // Many rows share a message, so the trace narrows a failure to a group of rows, not always
        // to one.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failureOf([&] { parse(c.arguments); }), invalid(c.message));
    }
}

std::string hello(const std::string& config, const std::string& key = "k",
                  const std::string& protocol = "1") {
    // The protocol is inserted unquoted, so a test can pass the number 2 or, with its own quotes,
    // the string "1". The key is quoted here, and config is the inside of the object without its
    // braces.
    return R"({"type":"hello","protocol":)" + protocol + R"(,"runtimeKey":")" + key + R"(","config":{)" +
           config + "}}";
}

// Holds all seven members, each of them required. It has no braces, so a test can append another
// member. timeoutMs is written 30000.0 to show that a decimal form is accepted for a time.
const std::string goodConfig =
    R"("maxRequestBytes":2048,"maxResponseBytes":1048576,"axTimeoutMs":1500,"textEventIntervalMs":0.25,)"
    R"("screenshotTimeoutMs":5000,"timeoutMs":30000.0,"graceMs":250)";

TEST(HelperConfiguration, RebuildsFromAHello) {
    const HelperConfiguration configuration = HelperConfiguration::fromHello(hello(goodConfig), "k");
    EXPECT_EQ(configuration.maxRequestBytes, 2048);
    EXPECT_EQ(configuration.maxResponseBytes, 1048576);
    // Each time is divided by 1000: 1500 gives 1.5, 0.25 gives 0.00025 and graceMs 250 gives 0.25.
    EXPECT_EQ(configuration.axTimeoutSeconds, 1.5f);
    EXPECT_EQ(configuration.textEventIntervalSeconds, 0.00025);
    EXPECT_EQ(configuration.screenshotTimeoutSeconds, 5.0);
    EXPECT_EQ(configuration.timeoutSeconds, 30.0);
    EXPECT_EQ(configuration.shutdownGraceSeconds, 0.25);
}

TEST(HelperConfiguration, HelloRoundTripsTheClientsValues) {
    // Times go from seconds to milliseconds, through JSON text and back, so fractions such as
    // 1234.5, 0.1 and 0.001 ms probe for rounding. The last row takes the byte limits to the edge
    // of exact doubles: 9007199254740992 is 2^53, the largest limit accepted.
    const HelperConfiguration configurations[] = {
        HelperConfiguration{},
        parse({"--max-request-bytes", "4096", "--ax-timeout-ms", "1234.5", "--text-event-interval-ms", "3",
               "--timeout-ms", "0.1", "--screenshot-timeout-ms", "777", "--shutdown-grace-ms", "0.001"}),
        parse({"--max-request-bytes", "9007199254740992", "--max-response-bytes", "9007199254740991"}),
    };
    for (const HelperConfiguration& configuration : configurations) {
        const std::string line = encodeDefault(configuration.helloValue("key"));
        // The comparison is exact, with no tolerance, so a conversion that is off by one bit
        // fails; the line is printed to show which value changed.
        EXPECT_EQ(HelperConfiguration::fromHello(line, "key"), configuration) << line;
    }
}

TEST(HelperConfiguration, RefusesAHelloOfAnotherShapeOrRuntime) {
    const NativeFailure mismatch{"NATIVE_PROTOCOL",
                                 "Expected shared helper protocol 1 hello for this runtime"};
    // The good configuration without graceMs. An absent member is refused, not filled with its
    // default.
    const std::string withoutGrace =
        R"("maxRequestBytes":2048,"maxResponseBytes":1048576,"axTimeoutMs":1500,"textEventIntervalMs":0.25,)"
        R"("screenshotTimeoutMs":5000,"timeoutMs":30000)";
    // Each line departs from a good hello in one respect: a missing or extra member, another
    // protocol number or type, another key, another message type, a config that is an array or
    // absent, and a top level that is no object. The one shared message does not tell them apart.
    const std::string lines[] = {
        hello(withoutGrace),
        hello(goodConfig + R"(,"extra":1)"),
        hello(goodConfig, "k", "2"),
        hello(goodConfig, "k", "\"1\""),
        hello(goodConfig, "other"),
        R"({"type":"ready","protocol":1,"runtimeKey":"k","config":{}})",
        R"({"type":"hello","protocol":1,"runtimeKey":"k","config":[]})",
        R"({"type":"hello","protocol":1,"runtimeKey":"k"})",
        R"(["hello"])",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(failureOf([&] { HelperConfiguration::fromHello(line, "k"); }), mismatch) << line;
    }
    // Broken JSON fails while it is decoded, before its shape is looked at, so it is not reported
    // as a mismatch.
    EXPECT_THROW(HelperConfiguration::fromHello("{", "k"), JSONDecodeError);
}

TEST(HelperConfiguration, HelloValuesMustBeFiniteIntegersOrNumbers) {
    // Only these two members vary. They sit at opposite ends of the check order, which lets the
    // last row show which check comes first.
    auto config = [](const std::string& maxRequestBytes, const std::string& timeoutMs) {
        return R"("maxRequestBytes":)" + maxRequestBytes +
               R"(,"maxResponseBytes":1048576,"axTimeoutMs":1500,"textEventIntervalMs":0.25,)"
               R"("screenshotTimeoutMs":5000,"timeoutMs":)" +
               timeoutMs + R"(,"graceMs":250)";
    };
    struct Case {
        std::string maxRequestBytes, timeoutMs, message;
    };
    // 1e19 is a whole number but exceeds the 64-bit signed range, about 9.22e18, so it counts as
    // no integer. A quoted number fails the finite check before the integer check is reached. 100
    // passes both and is stopped by the lower bound of 1024.
    const Case cases[] = {
        {"1048576.5", "1", "maxRequestBytes must be an integer"},
        {"1e19", "1", "maxRequestBytes must be an integer"},
        {"\"2048\"", "1", "maxRequestBytes must be finite"},
        {"2048", "null", "timeoutMs must be finite"},
        {"100", "1", "--max-request-bytes must be a positive byte limit"},
        {"2048", "-1", "Operation timeout must be positive"},
        // Values are checked in order before any range: the finite check of timeoutMs comes first.
        {"100", "true", "timeoutMs must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failureOf([&] {
                      HelperConfiguration::fromHello(hello(config(c.maxRequestBytes, c.timeoutMs)), "k");
                  }),
                  invalid(c.message));
    }
}

}  // namespace
}  // namespace vek
