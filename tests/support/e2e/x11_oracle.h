#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek::e2e {

// What the X server and the window manager say about a window, read with the stock x11-utils tools
// (xwininfo, xprop) so that tests compare the program under test against code that is not its own.
struct XWindowFacts {
    std::uint32_t window = 0;
    // The client area in root coordinates.
    int clientX = 0;
    int clientY = 0;
    int clientWidth = 0;
    int clientHeight = 0;
    // _NET_FRAME_EXTENTS: left, right, top, bottom (zeros when the window manager set none).
    int frameLeft = 0;
    int frameRight = 0;
    int frameTop = 0;
    int frameBottom = 0;
    std::optional<std::int64_t> pid;      // _NET_WM_PID
    std::optional<std::int64_t> desktop;  // _NET_WM_DESKTOP (0xFFFFFFFF: every desktop)
    std::string title;                    // _NET_WM_NAME

    // The outer frame: the client area grown by the frame extents.
    int outerX() const { return clientX - frameLeft; }
    int outerY() const { return clientY - frameTop; }
    int outerWidth() const { return clientWidth + frameLeft + frameRight; }
    int outerHeight() const { return clientHeight + frameTop + frameBottom; }
};

// None when the window does not exist (any more).
std::optional<XWindowFacts> xWindowFacts(std::uint32_t window);
// _NET_CLIENT_LIST_STACKING as the window manager publishes it: bottom to top.
std::vector<std::uint32_t> xClientStacking();
std::optional<std::uint32_t> xActiveWindow();
std::optional<std::int64_t> xCurrentDesktop();

}  // namespace vek::e2e
