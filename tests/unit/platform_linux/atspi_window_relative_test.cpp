/*
 * Checks the two decisions behind placing window-relative accessibility extents on the screen:
 * which toolkits report such extents, and where the content's origin lies inside the X11 window.
 */
#include "platform/linux/atspi_window_relative.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

TEST(AtspiWindowRelative, ToolkitsThatReportWindowRelativeExtents) {
    struct Case {
        const char* toolkit;
        const char* version;
        bool relative;
    };
    // The whole toolkit name must match, in either case, and the major version must be a number of
    // at least 4: "gtk4" and "4x" are both refused.
    const Case cases[] = {
        {"GTK", "4.8.3", true},    {"gtk", "4.12.0", true}, {"GTK", "4", true},      {"GTK", "5.0", true},
        {"gtk", "3.24.38", false}, {"GTK", "2.24", false},  {"Qt", "5.15.8", false}, {"GTK", "", false},
        {"GTK", "4x", false},      {"gtk4", "4.8", false},  {"", "4.8.3", false},    {"Gecko", "115", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reportsWindowRelativeExtents(c.toolkit, c.version), c.relative)
            << c.toolkit << " " << c.version;
    }
}

TEST(AtspiWindowRelative, ContentOriginOnTheScreen) {
    using Margins = X11ClientArea::Margins;
    struct Case {
        const char* what;
        X11ClientArea client;
        double width, height;
        double x, y;
    };
    // Announced margins, in the order left, right, top, bottom, come off first, and half of what
    // remains is the border. In the fourth case 422 - 20 - 400 leaves 2, so x is 100 + 10 + 1 =
    // 111. Content larger than the window adds nothing.
    const Case cases[] = {
        // gtk4-demo on a desktop without a compositor: 800x600 window, content 790x590 inside a resize
        // border.
        {"resize border, no shadows", {240, 212, 800, 600, std::nullopt}, 790, 590, 245, 217},
        {"maximised, no border", {0, 0, 1280, 1024, std::nullopt}, 1280, 1024, 0, 0},
        {"announced shadows, uneven", {100, 50, 420, 320, Margins{10, 10, 8, 12}}, 400, 300, 110, 58},
        {"announced shadows and a border", {100, 50, 422, 322, Margins{10, 10, 10, 10}}, 400, 300, 111, 61},
        {"odd remainder rounds down", {0, 0, 801, 601, std::nullopt}, 790, 590, 5, 5},
        {"content larger than the window", {30, 40, 100, 100, std::nullopt}, 120, 120, 30, 40},
    };
    for (const Case& c : cases) {
        auto [x, y] = windowRelativeOrigin(c.client, c.width, c.height);
        EXPECT_EQ(x, c.x) << c.what;
        EXPECT_EQ(y, c.y) << c.what;
    }
}

}  // namespace
}  // namespace vek
