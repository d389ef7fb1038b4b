/*
 * Pins the exact text that AXTextFormatter produces: quoted strings, numbers, the truncation
 * notice and the one-line form of a node. The line cases are built as a table that pairs a node
 * and a detail switch with the expected line, and one test runs them all. Most blocks of the table
 * change a single node step by step, so neighbouring rows show what one field adds or hides. The
 * last test covers the predicates on the node itself, hasMeaning and transparent.
 */
#include "accessibility/ax_text_formatter.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

AXTextNode node(std::string role) {
    AXTextNode result;
    result.role = std::move(role);
    return result;
}

TEST(AXTextFormatter, QuotingEscapesWhatWouldBreakALineAndKeepsOtherScalars) {
    EXPECT_EQ(AXTextFormatter::quoted("a\"b\\c'd"), R"("a\"b\\c\'d")");
    // The explicit length of 7 keeps the final zero byte in the input; built from the bare
    // literal, the string would end before it.
    EXPECT_EQ(AXTextFormatter::quoted(std::string("x\ny\tz\r\0", 7)), R"("x\ny\tz\r\0")");
    // Control characters without a short escape become two uppercase hex digits in braces, and
    // 0x7F counts as one of them.
    EXPECT_EQ(AXTextFormatter::quoted("\x01\x1f\x7f"), R"("\u{01}\u{1F}\u{7F}")");
    EXPECT_EQ(AXTextFormatter::quoted("Grüße ✓ 😀"), "\"Grüße ✓ 😀\"");
    // Ill-formed UTF-8 never reaches the text raw.
    EXPECT_EQ(AXTextFormatter::quoted("a\xff"
                                      "b\xc3"),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
}

TEST(AXTextFormatter, NumbersAreShortestRoundTripWithWholeNumbersMarked) {
    EXPECT_EQ(AXTextFormatter::number(12), "12.0");
    EXPECT_EQ(AXTextFormatter::number(12.5), "12.5");
    EXPECT_EQ(AXTextFormatter::number(-3.25), "-3.25");
    EXPECT_EQ(AXTextFormatter::number(0), "0.0");
    EXPECT_EQ(AXTextFormatter::number(0.1), "0.1");
}

TEST(AXTextFormatter, TruncationNamesOnlyTheLimitsThatCut) {
    EXPECT_EQ(
        AXTextFormatter::truncation(500, 10),
        "Accessibility tree truncated (maxElements=500, maxDepth=10). Select a narrower window or increase "
        "these provider limits before reading again.");
    EXPECT_EQ(
        AXTextFormatter::truncation(std::nullopt, 3),
        "Accessibility tree truncated (maxDepth=3). Select a narrower window or increase these provider "
        "limits before reading again.");
}

// Holds its own copy of the node, so a block may go on changing its local node after adding a row.
struct LineCase {
    const char* name;
    AXTextNode node;
    bool details;
    std::string expected;
};

std::vector<LineCase> lineCases() {
    std::vector<LineCase> cases;
    {
        AXTextNode n = node("AXButton");
        n.title = "Same";
        n.description = "Same";
        cases.push_back({"title equal to description shows once", n, false, R"(- AXButton "Same")"});
    }
    {
        AXTextNode n = node("AXButton");
        // An empty title counts as no title, which lets the description take the name position in
        // the compact line.
        n.title = "";
        n.description = "Close";
        cases.push_back({"description is the compact name", n, false, R"(- AXButton "Close")"});
        cases.push_back(
            {"description stays a description with details", n, true, R"(- AXButton description="Close")"});
    }
    {
        AXTextNode n = node("AXGroup");
        n.identifier = "sidebar";
        cases.push_back({"identifier when nothing else was shown", n, false, R"(- AXGroup id="sidebar")"});
        n.title = "Side";
        cases.push_back({"identifier hidden behind a name", n, false, R"(- AXGroup "Side")"});
        cases.push_back({"identifier with details", n, true, R"(- AXGroup "Side" id="sidebar")"});
    }
    {
        AXTextNode n = node("AXTextField");
        n.identifier = "name";
        // An empty value is printed, yet it does not count as something that identifies the node,
        // so the identifier still follows it.
        n.value = "";
        cases.push_back(
            {"an empty value does not hide the identifier", n, false,
             R"(- AXTextField valueWritable=unknown selectionWritable=unknown value="" id="name")"});
        // A text field without a value says so, while the AXGroup below stays silent about its
        // missing value.
        n.value.reset();
        cases.push_back(
            {"absent value of a value role", n, false,
             R"(- AXTextField valueWritable=unknown selectionWritable=unknown value=unavailable id="name")"});
    }
    {
        AXTextNode n = node("AXGroup");
        cases.push_back({"absent value of another role shows nothing", n, false, "- AXGroup"});
    }
    {
        AXTextNode n = node("AXStaticText");
        n.value = "Hi";
        n.selectionWritable = false;
        cases.push_back({"static text hides an unsettable selection", n, false, R"(- AXStaticText = "Hi")"});
        cases.push_back({"static text shows it with details", n, true,
                         R"(- AXStaticText selectionWritable=false = "Hi")"});
    }
    {
        AXTextNode n = node("AXLink");
        n.index = 4;
        // Both custom actions shorten to "Copy Link" and differ only in their target, so the
        // compact line lists the name once. AXPress and AXShowMenu are left out there; with
        // details all four raw names appear, with the line break escaped.
        n.actions = {"AXPress", "Name:Copy Link\nTarget:0x1", "Name:Copy Link\nTarget:0x2", "AXShowMenu"};
        cases.push_back(
            {"custom actions shortened and listed once", n, false, R"(- [4] AXLink actions=["Copy Link"])"});
        cases.push_back(
            {"raw action names with details", n, true,
             R"(- [4] AXLink actions=["AXPress","Name:Copy Link\nTarget:0x1","Name:Copy Link\nTarget:0x2","AXShowMenu"] bounds=unavailable)"});
    }
    {
        AXTextNode n = node("AXCheckBox");
        n.index = 2;
        n.enabled = false;
        n.focused = true;
        // A false expanded state is still shown in the compact line, whereas a false selected
        // state appears only with details.
        n.expanded = false;
        n.selected = false;
        n.value = "1";
        n.valueWritable = false;
        n.subrole = "AXToggle";
        n.bounds = WindowBounds{1, 2.5, 30, 40};
        cases.push_back(
            {"states in order", n, false,
             R"(- [2] AXCheckBox subrole=AXToggle disabled focused expanded=false valueWritable=false = "1")"});
        cases.push_back(
            {"states with details", n, true,
             R"(- [2] AXCheckBox subrole=AXToggle disabled focused expanded=false selected=false valueWritable=false = "1" bounds=[1.0,2.5,30.0,40.0])"});
    }
    {
        AXTextNode n = node("AXTextArea");
        n.value = "line\n\"two\"";
        n.placeholder = "line\n\"two\"";
        n.help = "Type";
        n.url = "https://example.org/a";
        n.selectedRange = std::pair<std::int64_t, std::int64_t>{1, 2};
        n.selectedText = "in";
        n.selectionWritable = true;
        n.valueWritable = true;
        cases.push_back(
            {"text tokens stay on one line", n, false,
             R"(- AXTextArea valueWritable=true selectionWritable=true = "line\n\"two\"" placeholder="line\n\"two\"" help="Type" url="https://example.org/a" selection=[1,2] selectedText="in")"});
        // An unreadable selection replaces both the range and the selected text with a single
        // selection=unavailable.
        n.invalidSelection = true;
        n.selectedRange.reset();
        n.selectedText.reset();
        cases.push_back(
            {"invalid selection", n, false,
             R"(- AXTextArea valueWritable=true selectionWritable=true = "line\n\"two\"" placeholder="line\n\"two\"" help="Type" url="https://example.org/a" selection=unavailable)"});
    }
    {
        AXTextNode n = node("AXWindow");
        n.subrole = "AXStandardWindow";
        cases.push_back({"standard window subrole hidden in compact lines", n, false, "    - AXWindow"});
        cases.push_back({"and shown with details", n, true, "    - AXWindow subrole=AXStandardWindow"});
    }
    return cases;
}

TEST(AXTextFormatter, NodeLines) {
    for (const LineCase& test : lineCases()) {
        // Window rows are rendered at level 2, which gives the four leading spaces they expect,
        // two for each level.
        int level = test.node.role == "AXWindow" ? 2 : 0;
        EXPECT_EQ(AXTextFormatter::line(test.node, level, test.details), test.expected) << test.name;
    }
}

TEST(AXTextNode, MeaningAndTransparency) {
    AXTextNode group = node("AXGroup");
    // These two actions alone neither give a group meaning nor stop it from being transparent;
    // adding AXPress below does stop it.
    group.actions = {"AXShowMenu", "AXScrollToVisible"};
    EXPECT_FALSE(group.hasMeaning());
    EXPECT_TRUE(group.transparent());
    // Only some subroles keep a group in view: AXHostingView leaves it transparent, while
    // AXSplitGroup does not.
    group.subrole = "AXHostingView";
    EXPECT_TRUE(group.transparent());
    group.subrole = "AXSplitGroup";
    EXPECT_FALSE(group.transparent());
    group.subrole.reset();
    group.actions.push_back("AXPress");
    EXPECT_FALSE(group.transparent());
    group.actions.clear();
    // What counts is that the state is present, not that it is true: a collapsed group has meaning
    // too.
    group.expanded = false;
    EXPECT_TRUE(group.hasMeaning());
    AXTextNode button = node("AXButton");
    EXPECT_FALSE(button.transparent());
    AXTextNode scroll = node("AXScrollArea");
    // A writable value is enough to keep a scroll area from being transparent, even with no name
    // or action.
    scroll.valueWritable = true;
    EXPECT_FALSE(scroll.transparent());
}

}  // namespace
}  // namespace vek
