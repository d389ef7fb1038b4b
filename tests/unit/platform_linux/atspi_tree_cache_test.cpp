#include "platform/linux/atspi_tree_cache.h"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "platform/linux/accessibility_bus.h"
#include "platform/linux/atspi_bus.h"

namespace vek {
namespace {

constexpr const char* kBus = ":1.7";

AtspiNode item(const std::string& path, std::uint32_t role, const std::string& parent, std::int32_t index) {
    AtspiNode node;
    node.ref = AtspiRef{kBus, path};
    node.role = role;
    if (!parent.empty()) {
        node.parent = AtspiRef{kBus, parent};
    }
    node.indexInParent = index;
    return node;
}

// Searches of the seeded structure alone: the bus is never reached (nothing here may read).
class AtspiTreeCacheTest : public ::testing::Test {
protected:
    AccessibilityBus accessibilityBus;
    AtspiBus bus{accessibilityBus};
    AtspiNodeReader reader{bus};

    // root
    //   frame "a": panel > menu bar "deep" (depth 2) ; menu bar "near" (depth 1, after the panel)
    //   frame "b": menu bar "b-bar"
    //   window "popup" (a toolkit's menu window): menu
    AtspiTreeCache cache{reader,
                         std::vector<AtspiNode>{
                             item("/root", ATSPI_ROLE_APPLICATION, "", -1),
                             item("/a", ATSPI_ROLE_FRAME, "/root", 0),
                             item("/a/panel", ATSPI_ROLE_PANEL, "/a", 0),
                             item("/a/panel/deep", ATSPI_ROLE_MENU_BAR, "/a/panel", 0),
                             item("/a/near", ATSPI_ROLE_MENU_BAR, "/a", 1),
                             item("/b", ATSPI_ROLE_FRAME, "/root", 1),
                             item("/b/bar", ATSPI_ROLE_MENU_BAR, "/b", 0),
                             item("/popup", ATSPI_ROLE_WINDOW, "/root", 2),
                             item("/popup/menu", ATSPI_ROLE_MENU, "/popup", 0),
                         },
                         100};

    static AtspiRef ref(const std::string& path) { return AtspiRef{kBus, path}; }
};

TEST_F(AtspiTreeCacheTest, SeededChildrenInTheirOrder) {
    EXPECT_EQ(cache.seededChildren(ref("/root")),
              (std::vector<AtspiRef>{ref("/a"), ref("/b"), ref("/popup")}));
    EXPECT_TRUE(cache.seededChildren(ref("/b/bar")).empty());
    EXPECT_TRUE(cache.seededChildren(ref("/unknown")).empty());
}

TEST_F(AtspiTreeCacheTest, ShallowestIsTheBreadthFirstMatchWithinTheSubtree) {
    struct Case {
        const char* top;
        std::uint32_t role;
        const char* found;  // empty: none
        int depth;
    };
    const Case cases[] = {
        {"/a", ATSPI_ROLE_MENU_BAR, "/a/near", 1},  // depth wins over depth-first order
        {"/a/panel", ATSPI_ROLE_MENU_BAR, "/a/panel/deep", 1},
        {"/b", ATSPI_ROLE_MENU_BAR, "/b/bar", 1},  // never crosses into a sibling's subtree
        {"/popup", ATSPI_ROLE_MENU_BAR, "", 0},
        {"/b/bar", ATSPI_ROLE_MENU_BAR, "/b/bar", 0},  // the top itself counts
        {"/root", ATSPI_ROLE_MENU, "/popup/menu", 2},
        {"/unknown", ATSPI_ROLE_MENU_BAR, "", 0},
    };
    for (const Case& c : cases) {
        int depth = -1;
        auto found = cache.shallowest(ref(c.top), c.role, depth);
        if (*c.found == '\0') {
            EXPECT_FALSE(found) << c.top;
            continue;
        }
        ASSERT_TRUE(found) << c.top;
        EXPECT_EQ(found->path, c.found) << c.top;
        EXPECT_EQ(depth, c.depth) << c.top;
    }
}

}  // namespace
}  // namespace vek
