/*
 * Checks the command line of the shared helper: a launch mode first, then name and value pairs in
 * free order. Parsing has two stages. The first reads the pairs and names the option that is
 * unknown, repeated or lacks its value; the second validates the values together and answers with
 * one common message. The length of the resulting socket path has a failure of its own.
 */
#include "shared_helper/shared_helper_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

// A well-formed key, 64 lowercase hex digits, for the cases that are about something else.
const std::string key(64, 'a');

// Turns the outcome into a value that can be compared. Success yields the code NONE, so a case
// that is wrongly accepted shows up as a mismatch.
NativeFailure failureOf(const std::vector<std::string>& arguments) {
    try {
        SharedHelperOptions::fromArguments(arguments);
    } catch (const NativeFailure& failure) {
        return failure;
    }
    return {"NONE", "no failure"};
}

NativeFailure invalid(std::string message) {
    return {"INVALID_ARGUMENT", std::move(message)};
}

// The same text covers a missing, malformed or out-of-range value, so the message does not tell
// which of the three was at fault.
const NativeFailure incomplete{
    "INVALID_ARGUMENT",
    "Shared helper requires SHA-256 runtime key, absolute runtime directory and positive "
    "startup timeout"};

// Builds a complete command line in the usual order, so that a case can spoil one value and leave
// the others valid.
std::vector<std::string> launch(std::string runtimeKey, std::string directory, std::string timeout,
                                std::string mode = "--serve") {
    return {mode,      "--runtime-key",        runtimeKey, "--runtime-directory",
            directory, "--startup-timeout-ms", timeout};
}

TEST(SharedHelperOptions, ParsesEitherMode) {
    const SharedHelperOptions options = SharedHelperOptions::fromArguments(
        launch("0123456789abcdef" + std::string(48, 'f'), "/tmp/x", "100.5"));
    EXPECT_EQ(options.runtimeKey, "0123456789abcdef" + std::string(48, 'f'));
    EXPECT_EQ(options.directory, "/tmp/x");
    // The option is in milliseconds and the field in seconds: 100.5 becomes 0.1005.
    EXPECT_EQ(options.startupTimeout, 0.1005);
    EXPECT_EQ(options.socketPath(), "/tmp/x/" + options.runtimeKey + ".sock");

    const std::vector<std::string> reordered{"--ensure-shared",
                                             "--startup-timeout-ms",
                                             "2147483647",
                                             "--runtime-directory",
                                             "/",
                                             "--runtime-key",
                                             key};
    // 2147483647 ms is the largest timeout accepted here; the table below refuses 2147483648.
    EXPECT_EQ(SharedHelperOptions::fromArguments(reordered).startupTimeout, 2147483.647);
}

TEST(SharedHelperOptions, RefusesMalformedOptions) {
    struct Case {
        std::vector<std::string> arguments;
        NativeFailure expected;
    };
    // Key lengths 63 and 65 enclose the valid 64, and "A" and "g" show that uppercase and non-hex
    // digits are refused. Blanks around a number count as malformed, and so do inf and nan,
    // although strtod would read them.
    const Case cases[] = {
        {{}, invalid("Expected shared helper launch mode")},
        {{"--runtime-key", key}, invalid("Expected shared helper launch mode")},
        {{"--serve"}, incomplete},
        {{"--serve", "--runtime-key", key, "--runtime-key", key},
         invalid("Invalid shared helper option --runtime-key")},
        {{"--serve", "--runtime-key", key, "--startup-timeout-ms"},
         invalid("Invalid shared helper option --startup-timeout-ms")},
        {{"--serve", "--verbose", "1"}, invalid("Invalid shared helper option --verbose")},
        // Every pair is read before anything is validated.
        {{"--serve", "--runtime-key", "bad", "--bogus", "1"},
         invalid("Invalid shared helper option --bogus")},
        {launch(std::string(64, 'A'), "/tmp", "1"), incomplete},
        {launch(std::string(63, 'a'), "/tmp", "1"), incomplete},
        {launch(std::string(65, 'a'), "/tmp", "1"), incomplete},
        {launch(std::string(63, 'a') + "g", "/tmp", "1"), incomplete},
        {launch(key, "tmp/x", "1"), incomplete},
        {launch(key, "", "1"), incomplete},
        {launch(key, "/tmp", "0"), incomplete},
        {launch(key, "/tmp", "-5"), incomplete},
        {launch(key, "/tmp", "abc"), incomplete},
        {launch(key, "/tmp", " 5"), incomplete},
        {launch(key, "/tmp", "5 "), incomplete},
        {launch(key, "/tmp", ""), incomplete},
        {launch(key, "/tmp", "inf"), incomplete},
        {launch(key, "/tmp", "nan"), incomplete},
        {launch(key, "/tmp", "2147483648"), incomplete},
        {{"--ensure-shared", "--runtime-key", key, "--runtime-directory", "/tmp"}, incomplete},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& argument : c.arguments) {
            trace += argument + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(failureOf(c.arguments), c.expected);
    }
}

TEST(SharedHelperOptions, RefusesASocketPathOf104BytesOrMore) {
    // "/" + key (64) + ".sock" (5) = 70 bytes after the directory.
    const std::string fits = "/" + std::string(32, 'd');     // 33 + 70 = 103
    // One more directory byte crosses the limit, which is stricter than the 108 bytes Linux has
    // for a socket path.
    const std::string tooLong = "/" + std::string(33, 'd');  // 34 + 70 = 104
    EXPECT_NO_THROW(SharedHelperOptions::fromArguments(launch(key, fits, "1")));
    // The key, directory and timeout are each valid here, so the failure comes from their combined
    // length.
    EXPECT_EQ(failureOf(launch(key, tooLong, "1")), invalid("Shared helper Unix socket path is too long"));
}

}  // namespace
}  // namespace vek
