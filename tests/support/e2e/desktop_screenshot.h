#pragma once

#include <string>

namespace vek::e2e {

// Saves the whole screen of $DISPLAY as a PNG file; false (with the reason on stderr) when it cannot.
// Failed end-to-end tests call it, so that a failure in CI leaves a picture of what the desktop showed.
bool saveDesktopScreenshot(const std::string& path);

}  // namespace vek::e2e
