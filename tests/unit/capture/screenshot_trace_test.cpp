/*
 * Checks what a ScreenshotTrace reports for one request, through the callback behind `mark`, the
 * value from `diagnosticValue` and the text line from `encoded`. Each trace is given a
 * steady-clock start, and elapsedMs counts from there.
 */
#include "capture/screenshot_trace.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vek {
namespace {

TEST(ScreenshotTrace, RecordCarriesTheStageAndAnErrorCodeOnlyWhenGiven) {
    std::vector<JSONValue> reported;
    ScreenshotTrace trace("r1", std::chrono::steady_clock::now(),
                          [&](const JSONValue& value) { reported.push_back(value); });
    trace.mark("helper.received");
    trace.mark("helper.failed", "NATIVE_TIMEOUT");
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0]["type"], JSONValue("diagnostic"));
    EXPECT_EQ(reported[0]["requestId"], JSONValue("r1"));
    EXPECT_EQ(reported[0]["stage"], JSONValue("helper.received"));
    // Counting the key, rather than reading it, means that an errorCode present but null would
    // fail as well.
    EXPECT_EQ(reported[0].object()->count("errorCode"), 0u);
    EXPECT_EQ(reported[1]["errorCode"], JSONValue("NATIVE_TIMEOUT"));
    EXPECT_GE(*reported[0]["elapsedMs"].number(), 0.0);
}

TEST(ScreenshotTrace, ElapsedTimeFollowsTheSteadyClock) {
    ScreenshotTrace trace("r1", std::chrono::steady_clock::now());
    double first = *trace.diagnosticValue("a")["elapsedMs"].number();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double second = *trace.diagnosticValue("b")["elapsedMs"].number();
    // The sleep lasts at least 5 ms but may overrun, so the lower bound is tight and the upper one
    // leaves room for a busy machine.
    EXPECT_GE(second - first, 5.0);
    EXPECT_LT(second - first, 1000.0);
}

TEST(ScreenshotTrace, StandardErrorLineHasThePrefixAndNoType) {
    ScreenshotTrace trace("r1", std::chrono::steady_clock::now());
    std::string line = trace.encoded("capture.cancelled");
    EXPECT_EQ(line.rfind("[vek-screenshot] ", 0), 0u);
    ASSERT_EQ(line.back(), '\n');
    // The prefix with its trailing space is 17 characters; taking 18 off the size also drops the
    // newline, leaving bare JSON.
    JSONValue record = decodeJSON(line.substr(17, line.size() - 18));
    EXPECT_EQ(record["requestId"], JSONValue("r1"));
    EXPECT_EQ(record["stage"], JSONValue("capture.cancelled"));
    EXPECT_EQ(record.object()->count("type"), 0u);
}

}  // namespace
}  // namespace vek
