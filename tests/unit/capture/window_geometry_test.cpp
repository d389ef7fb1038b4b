/*
 * Tests the checks that compare a window's bounds from different sources before they are relied
 * on. `validate` first wants two window server readings to be equal and then, if both sides are
 * usable rectangles, compares the accessibility frame after rounding it outward with `integral`.
 * `validateObservedSize` is a separate check of the size last observed against the current one.
 */
#include "capture/window_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/native_failure.h"

namespace vek {
namespace {

constexpr const char* kMoved = "Window moved or resized while checking geometry; read fresh state";
constexpr const char* kDisagree =
    "Window display and accessibility bounds disagree. Read fresh state; if unchanged, use AX actions or "
    "explicitly restore the window before capture or coordinate input";

// Turns the exception into a value so that tables can cover passing and failing cases alike. An
// empty result means the bounds were accepted; an exception of another type would still fail the
// test.
std::optional<NativeFailure> validateFailure(WindowBounds before, WindowBounds after,
                                             std::optional<WindowBounds> accessibility) {
    try {
        WindowGeometry::validate(before, after, accessibility);
    } catch (const NativeFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

TEST(WindowGeometry, ServerBoundsThatChangedFailWhateverTheAccessibilityFrame) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        WindowBounds before, after;
        std::optional<WindowBounds> accessibility;
    } cases[] = {
        {{10, 20, 300, 200}, {10, 20, 300, 201}, std::nullopt},
        {{10, 20, 300, 200}, {10, 20, 300, 201}, WindowBounds{10, 20, 300, 201}},
        {{10, 20, 300, 200}, {10.5, 20, 300, 200}, WindowBounds{10, 20, 300, 200}},
        // NaN never equals itself, so unreadable bounds count as moved.
        {{nan, 20, 300, 200}, {nan, 20, 300, 200}, std::nullopt},
    };
    // In the second case the accessibility frame agrees with the later reading and in the third
    // with the earlier one. Neither saves it: the result is the "moved" message, not the one about
    // disagreement.
    for (const auto& c : cases) {
        auto failure = validateFailure(c.before, c.after, c.accessibility);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), "WINDOW_CHANGED");
        EXPECT_EQ(failure->message(), kMoved);
    }
}

TEST(WindowGeometry, AccessibilityFrameIsComparedAfterRoundingOutward) {
    const WindowBounds server{10, 20, 300, 200};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<WindowBounds> accessibility;
        bool passes;
    } cases[] = {
        {WindowBounds{10.4, 20.0, 299.5, 200.0}, true},  // both round outward to (10, 20, 300, 200)
        {WindowBounds{10, 20, 300, 200}, true},
        {WindowBounds{12, 20, 300, 200}, false},
        {WindowBounds{10, 20, 300, 200.5}, false},  // rounds out to 201 high
        {std::nullopt, true},                       // nothing to check
        {WindowBounds{10, 20, 0, 200}, true},       // not a valid rectangle
        {WindowBounds{10, 20, -5, 200}, true},
        {WindowBounds{inf, 20, 300, 200}, true},
        {WindowBounds{1e308, 20, 1e308, 200}, true},  // far edge overflows
    };
    // The same server bounds go in twice, so the check for movement passes and the accessibility
    // frame alone decides. In the first case the far edge is 10.4 + 299.5 = 309.9, which rounds up
    // to 310 and gives a width of 300 from 10. A height of 200.5 ends at 220.5, rounds up to 221
    // and gives 201, which disagrees.
    for (const auto& c : cases) {
        auto failure = validateFailure(server, server, c.accessibility);
        EXPECT_EQ(!failure, c.passes) << (c.accessibility ? c.accessibility->x : -1);
        if (failure) {
            EXPECT_EQ(failure->code(), "WINDOW_CHANGED");
            EXPECT_EQ(failure->message(), kDisagree);
        }
    }
}

TEST(WindowGeometry, InvalidServerBoundsSkipTheAccessibilityComparison) {
    const WindowBounds zero{0, 0, 0, 0};
    // The accessibility frame is a valid one that doesn't match, so this passes just because an
    // empty server rectangle gives nothing to compare with.
    EXPECT_FALSE(validateFailure(zero, zero, WindowBounds{12, 20, 300, 200}));
}

TEST(WindowGeometry, IntegralRoundsOriginDownAndFarEdgeUp) {
    EXPECT_EQ(WindowGeometry::integral({10.4, 20.0, 299.5, 200.0}), (WindowBounds{10, 20, 300, 200}));
    // Rounding goes down, not toward zero: x runs from -0.5 to 0.5, which becomes -1 to 1 and so 2
    // wide. y runs from -1.25 to -0.25, which becomes -2 to 0.
    EXPECT_EQ(WindowGeometry::integral({-0.5, -1.25, 1, 1}), (WindowBounds{-1, -2, 2, 2}));
}

TEST(WindowGeometry, ObservedSizeIsComparedWithoutPosition) {
    // The observed bounds come first and the current ones second. A window that was merely moved
    // keeps its observation valid.
    EXPECT_NO_THROW(WindowGeometry::validateObservedSize(WindowBounds{0, 0, 300, 200}, {50, 70, 300, 200}));
    try {
        WindowGeometry::validateObservedSize(WindowBounds{0, 0, 300, 200}, {0, 0, 300, 199});
        FAIL();
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.code(), "WINDOW_CHANGED");
        EXPECT_EQ(
            failure.message(),
            "Window size changed since observation; read getAXState or take a screenshot before coordinate "
            "input");
    }
    try {
        // With no observation at all the code is STALE_SNAPSHOT instead of WINDOW_CHANGED, so
        // callers can tell "never looked" from "looked and it changed".
        WindowGeometry::validateObservedSize(std::nullopt, {0, 0, 300, 200});
        FAIL();
    } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.code(), "STALE_SNAPSHOT");
        EXPECT_EQ(failure.message(),
                  "Window has no observation; read getAXState or take a screenshot before coordinate input");
    }
}

}  // namespace
}  // namespace vek
