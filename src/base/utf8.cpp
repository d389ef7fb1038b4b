/*
 * Steps through UTF-8 text one scalar at a time and writes scalars back as UTF-8. nextScalar()
 * takes the length and the smallest permitted value from the lead byte, and moves past the whole
 * sequence only after every check has passed. append() picks the form by the scalar's size and
 * checks nothing.
 */
#include "base/utf8.h"

namespace vek::utf8 {

char32_t nextScalar(std::string_view text, std::size_t& position) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // `position` must be below text.size(), since the lead byte is read without a test.
    unsigned char lead = byte(position);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        ++position;
        return 0xFFFD;
    }
    if (position + length > text.size()) {
        ++position;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char continuation = byte(position + i);
        if ((continuation & 0xC0) != 0x80) {
            // Only the lead is skipped, so E2 82 41 gives U+FFFD twice and then "A";
            // TextSelection::utf16 gives one U+FFFD for the same broken pair.
            ++position;
            return 0xFFFD;
        }
        scalar = (scalar << 6) | (continuation & 0x3F);
    }
    // The minimum catches overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three
    // bytes must reach.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        ++position;
        return 0xFFFD;
    }
    position += length;
    return scalar;
}

void append(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        // U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

}  // namespace vek::utf8
