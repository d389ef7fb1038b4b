#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vek {

// A spreadsheet's sheet manages its descendants and counts 2^31-1 of them (LibreOffice Calc: 1,048,576
// rows by 16,384 columns, numbered row by row). Read by child index, a walk meets the first row's columns
// far beyond the window and nothing else an agent sees, and the limits then cut everything after the
// sheet. Such a table is shown by the cells in view instead: the cells under its top-left and
// bottom-right corners give the rows and columns in view, and each cell between them is asked for by row
// and column.

// The rows and columns of the cells under a table's two corners, inclusive (either order: a sheet laid out
// right to left has its first column on the right).
struct AtspiCellSpan {
    std::int32_t row1 = 0;
    std::int32_t column1 = 0;
    std::int32_t row2 = 0;
    std::int32_t column2 = 0;
};

// At most this many cells are shown of one table, whatever its zoom.
inline constexpr std::size_t kMaxCellsInView = 2000;

// The (row, column) places of the cells of `span`, row by row, at most `limit`; none when a corner lies
// outside the table (a negative row or column).
std::vector<std::pair<std::int32_t, std::int32_t>> cellPlaces(const AtspiCellSpan& span, std::size_t limit);

}  // namespace vek
