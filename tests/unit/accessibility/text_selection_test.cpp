/*
 * Checks the search behind text selection without any desktop: a value, a text, optional
 * neighbouring text and a mode go in, and a range or a failure comes out. Each table row becomes
 * one test, and separate checks cover the conversion to UTF-16 in which the ranges are counted.
 */
#include "accessibility/text_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ax_test_support.h"

namespace vek::testing {
namespace {

struct SelectionRow {
    const char* name;
    std::string value;
    std::string text;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    std::string mode;
    std::optional<TextSelection::Range> range;  // none: fails with `failure`
    NativeFailure failure{"", ""};
};

// These two failures stand above the table because its rows copy them while it is being
// initialised, and that happens in order of definition.
const NativeFailure kAmbiguous("AMBIGUOUS_TEXT",
                               "Text matches more than once; supply adjacent prefix or suffix");
const NativeFailure kNotFound("TEXT_NOT_FOUND", "Text and adjacent context were not found in this control");

class TextSelectionRange : public ::testing::TestWithParam<SelectionRow> {};

TEST_P(TextSelectionRange, FindsTheOneMatchInUtf16Units) {
    const SelectionRow& row = GetParam();
    if (row.range) {
        EXPECT_EQ(TextSelection::range(row.value, row.text, row.prefix, row.suffix, row.mode), *row.range);
    } else {
        EXPECT_EQ(
            failureOf([&] { TextSelection::range(row.value, row.text, row.prefix, row.suffix, row.mode); }),
            row.failure);
    }
}

// "aa" occurs in "aaa" at 0 and at 1, so overlapping matches count as ambiguous; only the one at 0
// is followed by another "a", which is how a suffix settles it. An emoji takes two UTF-16 units,
// so after it and a space "hi" starts at 3.
const SelectionRow kSelectionRows[] = {
    {"OverlappingOccurrencesAreAmbiguous", "aaa", "aa", {}, {}, "text", {}, kAmbiguous},
    {"SuffixPicksTheFirstOverlap", "aaa", "aa", {}, "a", "text", TextSelection::Range{0, 2}},
    {"ComparisonIsExact", "Hello", "hello", {}, {}, "text", {}, kNotFound},
    {"PrefixAndCursorAfter", "x = 1; x = 2", "x", "; ", {}, "cursor_after", TextSelection::Range{8, 0}},
    {"CursorBefore", "x = 1; x = 2", "x", "; ", {}, "cursor_before", TextSelection::Range{7, 0}},
    {"PrefixLongerThanTheTextBefore", "ab", "b", "xa", {}, "text", {}, kNotFound},
    {"SuffixPastTheEnd", "ab", "b", {}, "c", "text", {}, kNotFound},
    {"EmojiCountsTwoUnits", "\xF0\x9F\x98\x80 hi", "hi", {}, {}, "text", TextSelection::Range{3, 2}},
    {"AccentCountsOneUnit", "caf\xC3\xA9 bar", "bar", {}, {}, "text", TextSelection::Range{5, 3}},
    {"EmptyText",
     "abc",
     "",
     {},
     {},
     "text",
     {},
     NativeFailure("INVALID_ARGUMENT", "Selection text must not be empty")},
    {"UnknownMode",
     "abc",
     "a",
     {},
     {},
     "word",
     {},
     NativeFailure("INVALID_ARGUMENT", "Unsupported text selection type")},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TextSelectionRange, ::testing::ValuesIn(kSelectionRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TextSelectionUtf16, IllFormedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(TextSelection::utf16("a\xFF"
                                   "b"),
              u"a\uFFFDb");
    // A sequence cut short gives one replacement character for the whole of it, not one for each
    // byte, and so does the encoded surrogate below.
    EXPECT_EQ(TextSelection::utf16("\xE2\x82"), u"\uFFFD");
    EXPECT_EQ(TextSelection::utf16("\xED\xA0\x80"), u"\uFFFD");  // an encoded surrogate
    EXPECT_EQ(TextSelection::utf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

}  // namespace
}  // namespace vek::testing
