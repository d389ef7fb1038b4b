#pragma once

#include <optional>
#include <string>

#include "accessibility/ax_projection.h"

namespace vek {

// getState's word on a snapshot that shows nothing of windows the application has on screen. Without it
// such a snapshot reads as success: an application whose toolkit decided at start-up not to build a tree
// (Qt, Chromium), or one that has not built it yet (GTK 4 and Firefox a moment after their first window),
// looks like an application with empty windows. None when the walk found anything below its top-level
// elements, stopped at a limit, or the application shows no window.
std::optional<std::string> emptyTreeHint(const AXProjection& projection, bool showsWindows);

}  // namespace vek
