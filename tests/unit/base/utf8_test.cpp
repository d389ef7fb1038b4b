/*
 * Checks the UTF-8 reader and writer against each other and against fixed byte sequences. Decoding
 * goes through a helper that calls nextScalar until the text is used up, so the tests see both the
 * scalars and how far each call advances.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek {
namespace {

std::vector<char32_t> decodeAll(std::string_view text) {
    std::vector<char32_t> scalars;
    std::size_t position = 0;
    // Ends only because nextScalar moves the position forward on each call, also for ill-formed
    // input.
    while (position < text.size()) {
        scalars.push_back(utf8::nextScalar(text, position));
    }
    return scalars;
}

TEST(Utf8, WellFormedScalarsReadBackAndAnIllFormedSequenceCostsOneByte) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<char32_t> scalars;
    };
    // A bad sequence yields one U+FFFD for each of its bytes: after the first byte is given up,
    // the continuation bytes left over are ill-formed on their own.
    const Case cases[] = {
        {"each length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
        {"the edges of the range",
         "\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         {0x7F, 0x80, 0xFFFF, 0x10FFFF}},
        {"a stray continuation", "\x80z", {0xFFFD, U'z'}},
        {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"overlong, three bytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"a surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"no lead byte starts five", "\xF8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"cut short at the end", "a\xE2\x82", {U'a', 0xFFFD, 0xFFFD}},
        {"cut short by another character", "\xE2\x82z", {0xFFFD, 0xFFFD, U'z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeAll(c.text), c.scalars);
    }
}

TEST(Utf8, AppendWritesWhatNextScalarReads) {
    // Takes values at the edges of the encoded lengths: 0x7FF is the last with two bytes, 0x800
    // the first with three and 0x10000 the first with four. U+FFFD itself must also survive as an
    // ordinary character.
    for (char32_t scalar : {U'\0', U'a', char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                            char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string text;
        utf8::append(text, scalar);
        EXPECT_EQ(decodeAll(text), std::vector<char32_t>{scalar})
            << std::hex << static_cast<unsigned>(scalar);
    }
}

}  // namespace
}  // namespace vek
