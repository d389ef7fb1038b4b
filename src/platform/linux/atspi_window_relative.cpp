/*
 * Recognises GTK 4 by its toolkit name and version, and works out the screen point from which that
 * toolkit's window-relative extents are measured.
 */
#include "platform/linux/atspi_window_relative.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace vek {

bool reportsWindowRelativeExtents(std::string_view toolkitName, std::string_view version) {
    const bool gtk = std::equal(toolkitName.begin(), toolkitName.end(), std::string_view("gtk").begin(),
                                std::string_view("gtk").end(), [](char a, char b) {
                                    return std::tolower(static_cast<unsigned char>(a)) == b;
                                });
    // The version must be digits up to a dot or its end: "4.12" and "4" pass, while "4x", an empty
    // string and "3.24" do not.
    int major = 0;
    auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
    return gtk && error == std::errc() && (end == version.data() + version.size() || *end == '.') &&
           major >= 4;
}

std::pair<double, double> windowRelativeOrigin(const X11ClientArea& client, double contentWidth,
                                               double contentHeight) {
    const X11ClientArea::Margins margins = client.toolkitMargins.value_or(X11ClientArea::Margins{});
    // Rounded down to whole points, as the toolkit places its content on whole pixels.
    auto share = [](double around) { return std::max(0.0, std::floor(around / 2)); };
    const double left = margins.left + share(client.width - margins.left - margins.right - contentWidth);
    const double top = margins.top + share(client.height - margins.top - margins.bottom - contentHeight);
    return {client.x + left, client.y + top};
}

}  // namespace vek
