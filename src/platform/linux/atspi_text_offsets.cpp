/*
 * Both conversions walk the UTF-8 text once, counting code points and UTF-16 units at each lead
 * byte.
 */
#include "platform/linux/atspi_text_offsets.h"

namespace vek {

namespace {

bool isLead(unsigned char byte) {
    return (byte & 0xC0) != 0x80;
}

}  // namespace

std::int64_t utf16Offset(std::string_view utf8, std::int64_t codePoints) {
    std::int64_t units = 0;
    std::int64_t seen = 0;
    for (unsigned char byte : utf8) {
        if (!isLead(byte)) {
            continue;
        }
        if (seen == codePoints) {
            return units;
        }
        ++seen;
        // Lead bytes from 0xF0 start four-byte characters, which take a surrogate pair in UTF-16.
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::int64_t codePointOffset(std::string_view utf8, std::int64_t utf16Units) {
    std::int64_t units = 0;
    std::int64_t points = 0;
    for (unsigned char byte : utf8) {
        if (!isLead(byte)) {
            continue;
        }
        // An offset inside a surrogate pair moves past it: unit 1 of "😀a" gives 1.
        if (units >= utf16Units) {
            return points;
        }
        units += byte >= 0xF0 ? 2 : 1;
        ++points;
    }
    return points;
}

}  // namespace vek
