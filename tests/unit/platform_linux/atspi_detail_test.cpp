// The second-step replies decoded from the wire: what GDBus marshals for each part must read as the same
// facts, and a reply of another shape (or cut short) must leave the fact absent, never half read.
#include <gtest/gtest.h>

#include "platform/linux/atspi_node_reader.h"

namespace vek {
namespace {

using Part = AtspiNodeReader::Detailing::Part;

struct Decoded {
    AtspiNode node;
    std::int32_t selectionCount = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> firstSelection;
};

// `reply` in GVariant text form, marshalled by GDBus; `cut` bytes dropped from the end of the body.
Decoded decode(Part part, const char* reply, std::size_t cut = 0, std::int32_t childCount = 0) {
    GVariantPtr value(g_variant_ref_sink(g_variant_parse(nullptr, reply, nullptr, nullptr, nullptr)));
    EXPECT_TRUE(value) << reply;
    bool little = true;
    std::optional<std::string> body = dbuswire::wireBodyOf(value.get(), little);
    EXPECT_TRUE(body) << reply;
    Decoded decoded;
    decoded.node.childCount = childCount;
    std::string bytes = body->substr(0, body->size() - std::min(cut, body->size()));
    dbuswire::Reader in(bytes, little);
    AtspiNodeReader::takeDetail(decoded.node, part, in, decoded.selectionCount, decoded.firstSelection);
    return decoded;
}

using Pair = std::pair<std::int32_t, std::int32_t>;

TEST(AtspiDetail, RepliesReadAsTheirFacts) {
    auto extents = decode(Part::kExtents, "((1, -2, 30, 40),)").node;
    EXPECT_EQ(extents.screenOrigin, (Pair{1, -2}));
    EXPECT_EQ(extents.extentSize, (Pair{30, 40}));

    auto children =
        decode(Part::kChildren, "([(':1.7', objectpath '/a'), (':1.7', objectpath '/b')],)", 0, 2).node;
    ASSERT_TRUE(children.children);
    EXPECT_EQ(*children.children, (std::vector<AtspiRef>{{":1.7", "/a"}, {":1.7", "/b"}}));
    // A closed GTK menu lists none while it counts some: its children are then read by index.
    EXPECT_FALSE(decode(Part::kChildren, "(@a(so) [],)", 0, 3).node.children);
    EXPECT_EQ(decode(Part::kChildren, "(@a(so) [],)").node.children, std::vector<AtspiRef>{});

    auto actions = decode(Part::kActions, "([('click', 'Clicks', '<Control>c'), ('press', '', '')],)").node;
    EXPECT_EQ(actions.actions,
              (std::vector<std::pair<std::string, std::string>>{{"click", "<Control>c"}, {"press", ""}}));
    EXPECT_EQ(decode(Part::kText, "('h\u00e9llo',)").node.text, "h\u00e9llo");
    EXPECT_EQ(decode(Part::kIdentifier, "(<'save-button'>,)").node.accessibleId, "save-button");
    EXPECT_EQ(decode(Part::kChildCount, "(<7>,)").node.childCount, 7);
    EXPECT_EQ(decode(Part::kCaret, "(<3>,)").node.caret, 3);
    EXPECT_EQ(decode(Part::kValue, "(<0.25>,)").node.value, 0.25);
    EXPECT_EQ(decode(Part::kAttributes, "({'placeholder-text': 'Search'},)").node.attributes,
              (std::map<std::string, std::string>{{"placeholder-text", "Search"}}));
    EXPECT_EQ(decode(Part::kURI, "('https://example.org/',)").node.uri, "https://example.org/");
    EXPECT_FALSE(decode(Part::kURI, "('',)").node.uri);
    EXPECT_EQ(decode(Part::kSelections, "(2,)").selectionCount, 2);
    EXPECT_EQ(decode(Part::kSelection, "(4, 9)").firstSelection, (Pair{4, 9}));
}

TEST(AtspiDetail, AReplyOfAnotherShapeOrCutShortLeavesTheFactAbsent) {
    EXPECT_EQ(decode(Part::kIdentifier, "(<42>,)").node.accessibleId, "");  // a variant of another type
    EXPECT_FALSE(decode(Part::kCaret, "(<'3'>,)").node.caret);
    EXPECT_FALSE(decode(Part::kValue, "(<3>,)").node.value);
    EXPECT_FALSE(decode(Part::kExtents, "((1, 2, 3, 4),)", 2).node.extentSize);
    EXPECT_FALSE(decode(Part::kChildren, "([(':1.7', objectpath '/a'), (':1.7', objectpath '/b')],)", 3)
                     .node.children);
    EXPECT_TRUE(
        decode(Part::kActions, "([('click', '', 'c'), ('press', '', 'p')],)", 3).node.actions.empty());
    EXPECT_TRUE(decode(Part::kAttributes, "({'a': 'b', 'c': 'd'},)", 2).node.attributes.empty());
    EXPECT_FALSE(decode(Part::kText, "('text',)", 1).node.text);
}

}  // namespace
}  // namespace vek
