#pragma once

#include <cstdint>
#include <string_view>

namespace vek {

// AT-SPI counts characters (code points); the protocol counts UTF-16 code units. Both directions over a
// UTF-8 text; offsets past the end are clamped to the end.
std::int64_t utf16Offset(std::string_view utf8, std::int64_t codePoints);
std::int64_t codePointOffset(std::string_view utf8, std::int64_t utf16Units);

}  // namespace vek
