#include "platform/linux/atspi_cells_in_view.h"

#include <algorithm>

namespace vek {

std::vector<std::pair<std::int32_t, std::int32_t>> cellPlaces(const AtspiCellSpan& span, std::size_t limit) {
    std::vector<std::pair<std::int32_t, std::int32_t>> places;
    if (std::min({span.row1, span.column1, span.row2, span.column2}) < 0) {
        return places;
    }
    const auto [firstRow, lastRow] = std::minmax(span.row1, span.row2);
    const auto [firstColumn, lastColumn] = std::minmax(span.column1, span.column2);
    for (std::int32_t row = firstRow; row <= lastRow && places.size() < limit; ++row) {
        for (std::int32_t column = firstColumn; column <= lastColumn && places.size() < limit; ++column) {
            places.emplace_back(row, column);
        }
    }
    return places;
}

}  // namespace vek
