// The main of every end-to-end test program: GoogleTest, plus a picture of the desktop for each failed
// test, written to <build>/e2e-failures/<suite>.<test>.png (CI keeps the build folder's files).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "e2e/desktop_screenshot.h"
#include "e2e/e2e_paths.h"

namespace {

// Taken at the first failed assertion of a test, while what the test started is still on the screen.
class ScreenshotOnFailure : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        taken_ = false;
        name_ = std::string(test.test_suite_name()) + "." + test.name();
    }
    // GoogleTest holds its own lock while it reports a result, so this must not ask it for anything
    // (current_test_info() would deadlock); the name comes from OnTestStart.
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (taken_ || !result.failed() || std::getenv("DISPLAY") == nullptr)
            return;
        taken_ = true;
        std::filesystem::path folder = vek::e2e::buildPath("e2e-failures");
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        auto file = folder / (name_ + ".png");
        if (vek::e2e::saveDesktopScreenshot(file.string()))
            std::cerr << "desktop at failure: " << file << "\n";
    }
    std::string name_;
    bool taken_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
    return RUN_ALL_TESTS();
}
