#pragma once

#include <string_view>
#include <utility>

#include "platform/linux/x11_window_server.h"

namespace vek {

// GTK 4 on X11 answers every extent relative to its window's content, even when asked for screen
// coordinates: a toolkit that may run where clients cannot know their place on the screen never asks. Such
// extents are placed on the screen by the helper, from the X window the element's window stands for.

// Whether an application's toolkit (the Application interface's ToolkitName and Version) reports
// window-relative extents.
bool reportsWindowRelativeExtents(std::string_view toolkitName, std::string_view version);

// Where (0, 0) of such extents lies on the screen, for a window whose content the toolkit reports as
// `contentWidth` x `contentHeight`: the client area's origin, plus the margins the toolkit announces
// (shadows), plus an even share of whatever else the content leaves around it (the resize border a window
// without shadows gets).
std::pair<double, double> windowRelativeOrigin(const X11ClientArea& client, double contentWidth,
                                               double contentHeight);

}  // namespace vek
