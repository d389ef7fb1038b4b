/*
 * Joins relative paths to the build and source folders compiled in as macros, and reads the kind
 * of desktop from the environment.
 */
#include "e2e/e2e_paths.h"

#include <cstdlib>
#include <string_view>

namespace vek::e2e {

std::string buildPath(const std::string& relative) {
    return std::string(VEK_E2E_BUILD_DIR) + "/" + relative;
}
std::string sourcePath(const std::string& relative) {
    return std::string(VEK_E2E_SOURCE_DIR) + "/" + relative;
}

// Being set is enough here, whatever the value.
bool onTestbed() {
    return std::getenv("VEK_TESTBED_ISOLATED") != nullptr;
}

bool testbedIsolated() {
    const char* isolated = std::getenv("VEK_TESTBED_ISOLATED");
    return isolated != nullptr && std::string_view(isolated) == "1";
}

}  // namespace vek::e2e
