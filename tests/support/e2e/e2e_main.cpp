// The main of every end-to-end test program: GoogleTest, plus a picture of the desktop for each failed
// test, written to <build>/e2e-failures/<suite>.<test>.png (CI keeps the build folder's files).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "e2e/desktop_screenshot.h"
#include "e2e/e2e_paths.h"

namespace {

// Taken at the first failed assertion of a test, while what the test started is still on the screen.
class ScreenshotOnFailure : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { taken_ = false; }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (taken_ || !result.failed() || std::getenv("DISPLAY") == nullptr) return;
        taken_ = true;
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr) return;
        std::filesystem::path folder = vek::e2e::buildPath("e2e-failures");
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        auto file = folder / (std::string(test->test_suite_name()) + "." + test->name() + ".png");
        if (vek::e2e::saveDesktopScreenshot(file.string())) std::cerr << "desktop at failure: " << file << "\n";
    }
    bool taken_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
    return RUN_ALL_TESTS();
}
