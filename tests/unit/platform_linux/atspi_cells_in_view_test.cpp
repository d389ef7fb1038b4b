/*
 * Checks how a span of table cells, given by two corners, is expanded into a row by row list of
 * places, with corners in either order, and how that list is cut at a limit.
 */
#include "platform/linux/atspi_cells_in_view.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

using Places = std::vector<std::pair<std::int32_t, std::int32_t>>;

TEST(AtspiCellsInView, PlacesBetweenTheCornersRowByRow) {
    struct Case {
        const char* what;
        // The four numbers are row and column of one corner, then row and column of the other: {0,
        // 0, 1, 2} covers rows 0 to 1 and columns 0 to 2, six places.
        AtspiCellSpan span;
        std::size_t limit;
        Places places;
    };
    const Case cases[] = {
        {"two by three", {0, 0, 1, 2}, 100, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        {"one cell", {4, 7, 4, 7}, 100, {{4, 7}}},
        {"scrolled away from the first cell", {10, 3, 11, 4}, 100, {{10, 3}, {10, 4}, {11, 3}, {11, 4}}},
        {"right to left: first column on the right", {0, 5, 1, 4}, 100, {{0, 4}, {0, 5}, {1, 4}, {1, 5}}},
        {"corners the other way round", {2, 1, 1, 0}, 100, {{1, 0}, {1, 1}, {2, 0}, {2, 1}}},
        {"cut at the limit inside a row", {0, 0, 9, 9}, 3, {{0, 0}, {0, 1}, {0, 2}}},
        {"a corner outside the table", {-1, 0, 3, 3}, 100, {}},
        {"no limit left", {0, 0, 1, 1}, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cellPlaces(c.span, c.limit), c.places) << c.what;
    }
}

TEST(AtspiCellsInView, AWholeSheetIsCutAtTheCap) {
    // A sheet zoomed far out: its last row and column are the largest a spreadsheet has.
    Places places = cellPlaces({0, 0, 1048575, 16383}, kMaxCellsInView);
    ASSERT_EQ(places.size(), kMaxCellsInView);
    // The last place is still in row 0, which holds because the cap is no larger than the 16384
    // columns of one row.
    EXPECT_EQ(places.back(), (std::pair<std::int32_t, std::int32_t>{0, kMaxCellsInView - 1}));
}

}  // namespace
}  // namespace vek
