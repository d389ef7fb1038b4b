#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Tests on attribute text that the text node and the snapshot formatter both ask: an attribute that is
// absent and one that is empty mean the same to an agent, and the role, subrole and action vocabularies
// are short fixed sets.
namespace vek {

inline bool nonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace vek
