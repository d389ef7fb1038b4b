/*
 * Tests how WindowSpaces combines a window's list of spaces with the current space of its display.
 * The fake window server supplies the raw answers, `memberships` turns them into one entry per
 * window, and `onCurrentSpace` answers yes, no or unknown. Unusable input must lead to unknown and
 * not to no.
 */
#include "capture/window_spaces.h"

#include <gtest/gtest.h>

#include "fake_desktop/fake_desktop.h"

namespace vek {
namespace {

using testing::FakeDesktop;
using testing::FakeWindowServer;

class WindowSpacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop.processes.addProcess(100, "app", "/usr/bin/app");
        desktop.windowServer.addWindow(FakeWindowServer::window(7, 100, "main", 0, 0, 100, 100));
    }
    // Asks about a single window; `at` throws if the result has no entry for it.
    WindowSpaceMembership membershipOf(std::uint32_t window) {
        std::uint32_t ids[] = {window};
        return WindowSpaces(desktop.windowServer).memberships(ids).at(window);
    }
    FakeDesktop desktop;
};

TEST_F(WindowSpacesTest, WindowInSeveralSpacesIsOnTheCurrentOneWhenItIsAmongThem) {
    // Space 0 is dropped from the list while the others are kept, so {0, 5, 9} becomes {5, 9}.
    desktop.windowServer.setWindowSpaces(7, std::vector<RawSpaceNumber>{0, 5, 9});
    desktop.windowServer.setCurrentSpace(FakeWindowServer::kDisplay, 9);
    auto membership = membershipOf(7);
    EXPECT_EQ(membership.spaceIDs, (std::vector<std::uint64_t>{5, 9}));
    EXPECT_EQ(membership.onCurrentSpace(), true);

    // Both sides are known here, so the answer is a definite false and not an empty optional.
    desktop.windowServer.setCurrentSpace(FakeWindowServer::kDisplay, 3);
    EXPECT_EQ(membershipOf(7).onCurrentSpace(), false);
}

TEST_F(WindowSpacesTest, OddAnswersMakeTheMembershipUnknown) {
    struct Case {
        const char* what;
        std::optional<std::vector<RawSpaceNumber>> spaces;
        std::optional<std::string> display;
        std::optional<std::uint64_t> current;
        bool spacesKnown;
    } cases[] = {
        {"no spaces answer", std::nullopt, FakeWindowServer::kDisplay, 1, false},
        {"a negative space", std::vector<RawSpaceNumber>{1, -2}, FakeWindowServer::kDisplay, 1, false},
        {"an unreadable element", std::vector<RawSpaceNumber>{1, std::nullopt}, FakeWindowServer::kDisplay, 1,
         false},
        {"only space 0", std::vector<RawSpaceNumber>{0}, FakeWindowServer::kDisplay, 1, false},
        {"an empty list", std::vector<RawSpaceNumber>{}, FakeWindowServer::kDisplay, 1, false},
        {"current space 0", std::vector<RawSpaceNumber>{1}, FakeWindowServer::kDisplay, 0, true},
        {"no current space", std::vector<RawSpaceNumber>{1}, FakeWindowServer::kDisplay, std::nullopt, true},
        {"no display", std::vector<RawSpaceNumber>{1}, std::nullopt, 1, true},
    };
    // All three answers are set again for each case, so nothing carries over. One negative or
    // unreadable element spoils the whole list, and a list left empty counts as unknown too.
    for (const auto& c : cases) {
        desktop.windowServer.setWindowSpaces(7, c.spaces);
        desktop.windowServer.setWindowDisplay(7, c.display);
        desktop.windowServer.setCurrentSpace(FakeWindowServer::kDisplay, c.current);
        auto membership = membershipOf(7);
        EXPECT_EQ(membership.spaceIDs.has_value(), c.spacesKnown) << c.what;
        // This holds even where the display and its current space were readable: in the first five
        // cases the unknown list leaves the current space unset as well.
        EXPECT_FALSE(membership.currentSpaceID) << c.what;
        EXPECT_EQ(membership.onCurrentSpace(), std::nullopt) << c.what;
    }
}

TEST_F(WindowSpacesTest, RepeatedIdsAppearOnceAndEmptyInputAsksNothing) {
    // Window 8 was never added to the server but still gets an entry, so a caller can look up each
    // id it asked about. The repeated 7 is merged, which makes two.
    std::uint32_t ids[] = {7, 7, 8};
    auto result = WindowSpaces(desktop.windowServer).memberships(ids);
    EXPECT_EQ(result.size(), 2u);
    EXPECT_TRUE(WindowSpaces(desktop.windowServer).memberships({}).empty());
}

TEST(WindowSpaceMembership, NeedsBothSides) {
    EXPECT_EQ((WindowSpaceMembership{std::nullopt, 1}).onCurrentSpace(), std::nullopt);
    EXPECT_EQ((WindowSpaceMembership{std::vector<std::uint64_t>{1}, std::nullopt}).onCurrentSpace(),
              std::nullopt);
    // An empty list is treated like an absent one: the answer is unknown, although no space in it
    // matches 1.
    EXPECT_EQ((WindowSpaceMembership{std::vector<std::uint64_t>{}, 1}).onCurrentSpace(), std::nullopt);
}

}  // namespace
}  // namespace vek
