/*
 * Finds the one place in a control's value where a text stands between the given context, and
 * answers with a UTF-16 range or a caret position. range() rejects an empty text or an unknown
 * mode, converts its strings with utf16() and searches in code units, so the offsets it finds are
 * already in the unit it returns. It searches on after a match, because a second one makes the
 * request ambiguous.
 */
#include "accessibility/text_selection.h"

#include "protocol/native_failure.h"

namespace vek {

std::u16string TextSelection::utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        unsigned char lead = bytes[i];
        char32_t scalar = 0xFFFD;
        std::size_t length = 1;
        std::size_t need = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            scalar = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1, scalar = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2, scalar = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3, scalar = lead & 0x07, minimum = 0x10000;
        } else {
            need = 0, scalar = 0xFFFD;
        }
        if (need > 0) {
            std::size_t taken = 0;
            while (taken < need && i + 1 + taken < size && (bytes[i + 1 + taken] & 0xC0) == 0x80) {
                scalar = (scalar << 6) | (bytes[i + 1 + taken] & 0x3F);
                ++taken;
            }
            // A bad sequence becomes one U+FFFD and skips the lead plus the continuation bytes
            // taken; the byte that broke it is decoded afresh. E2 82 41 gives U+FFFD and then "A",
            // while the surrogate ED A0 80 gives a single U+FFFD for its three bytes.
            if (taken < need || scalar < minimum || scalar > 0x10FFFF ||
                (scalar >= 0xD800 && scalar <= 0xDFFF)) {
                scalar = 0xFFFD;
                length = 1 + taken;
            } else {
                length = 1 + need;
            }
        }
        if (scalar >= 0x10000) {
            // Splits the scalar into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
            // give D83D and lower ten bits DE00.
            scalar -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(scalar));
        }
        i += length;
    }
    return out;
}

TextSelection::Range TextSelection::range(std::string_view value, std::string_view text,
                                          const std::optional<std::string>& prefix,
                                          const std::optional<std::string>& suffix, std::string_view mode) {
    if (text.empty()) {
        throw NativeFailure::emptySelectionText();
    }
    if (mode != "text" && mode != "cursor_before" && mode != "cursor_after") {
        throw NativeFailure::unsupportedSelectionType();
    }
    const std::u16string haystack = utf16(value);
    const std::u16string needle = utf16(text);
    const std::u16string before = prefix ? utf16(*prefix) : std::u16string();
    const std::u16string after = suffix ? utf16(*suffix) : std::u16string();

    std::optional<Range> accepted;
    std::size_t start = 0;
    while (true) {
        std::size_t found = haystack.find(needle, start);
        if (found == std::u16string::npos) {
            break;
        }
        const std::size_t end = found + needle.size();
        // The size test comes first because found - before.size() is unsigned and would wrap near
        // the start of the value. Absent context is an empty string here, which matches at every
        // position.
        bool prefixMatches =
            found >= before.size() && haystack.compare(found - before.size(), before.size(), before) == 0;
        bool suffixMatches =
            end + after.size() <= haystack.size() && haystack.compare(end, after.size(), after) == 0;
        if (prefixMatches && suffixMatches) {
            if (accepted) {
                throw NativeFailure::ambiguousText();
            }
            accepted = Range{static_cast<std::int64_t>(found), static_cast<std::int64_t>(needle.size())};
        }
        // Moving on by one unit, not by the needle's length, also finds overlapping matches: "aa"
        // in "aaa" matches at 0 and 1 and is ambiguous.
        start = found + 1;
    }
    if (!accepted) {
        throw NativeFailure::textNotFound();
    }
    if (mode == "cursor_before") {
        return {accepted->location, 0};
    }
    if (mode == "cursor_after") {
        return {accepted->location + accepted->length, 0};
    }
    return *accepted;
}

}  // namespace vek
