#pragma once

#include <string>

namespace vek::e2e {

// Where the build and the sources are, fixed when the tests are built.
std::string buildPath(const std::string& relative);
std::string sourcePath(const std::string& relative);

inline std::string vekNativePath() {
    return buildPath("vek-native");
}
inline std::string fixtureAppPath() {
    return buildPath("tests/fixtures/vek-fixture-app");
}
inline std::string testbedPath() {
    return sourcePath("scripts/testbed");
}

// True when the test runs on a desktop that scripts/testbed made (it sets VEK_TESTBED_ISOLATED).
bool onTestbed();
// True when that desktop has its own PID namespace, so ns_last_pid can steer the next pid.
bool testbedIsolated();

}  // namespace vek::e2e
