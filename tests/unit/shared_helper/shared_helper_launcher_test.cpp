/*
 * Checks how a startup timeout in seconds becomes millisecond text, for example 2.5 to "2500.0".
 */
#include "shared_helper/shared_helper_launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vek {
namespace {

TEST(SharedHelperLauncher, StartupTimeoutTravelsAsShortestMillisecondTextThatReadsBack) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (Case item : {Case{30.0, "30000.0"}, Case{2.5, "2500.0"}, Case{0.1005, "100.5"}, Case{0.001, "1.0"},
                      Case{2147483.647, "2147483647.0"}}) {
        SCOPED_TRACE(item.text);
        std::string text = SharedHelperLauncher::millisecondsText(item.seconds);
        EXPECT_EQ(text, item.text);
        // The comparison is exact on purpose: the text must read back as the same double, with no
        // tolerance.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), item.seconds * 1000.0);
    }
}

}  // namespace
}  // namespace vek
