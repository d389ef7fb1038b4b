/*
 * Fixes how the small shared records compare and what JSON they write. Equality is exact in every
 * field, and encodeWire writes object members in name order, so the expected strings are
 * alphabetical whatever the order of the struct's fields.
 */
#include <gtest/gtest.h>

#include "protocol/application_info.h"
#include "protocol/process_identity.h"
#include "protocol/window_bounds.h"
#include "protocol/window_info.h"

namespace vek {
namespace {

// The system reuses pids, so the start time is what separates a process from a later one with the
// same pid.
TEST(ProcessIdentity, EqualOnlyWhenPidAndStartTimeMatch) {
    const ProcessIdentity identity{42, 1700000000, 123456};
    EXPECT_EQ(identity, (ProcessIdentity{42, 1700000000, 123456}));
    EXPECT_NE(identity, (ProcessIdentity{42, 1700000000, 123457}));
    EXPECT_NE(identity, (ProcessIdentity{42, 1700000001, 123456}));
    EXPECT_NE(identity, (ProcessIdentity{43, 1700000000, 123456}));
}

TEST(WindowBounds, ComparesWithoutTolerance) {
    const WindowBounds bounds{10, 20, 300, 200};
    EXPECT_EQ(bounds, (WindowBounds{10, 20, 300, 200}));
    EXPECT_NE(bounds, (WindowBounds{10, 20, 300, 200.5}));
    EXPECT_NE(bounds, (WindowBounds{10.25, 20, 300, 200}));
    // Whole doubles are written without a fraction.
    EXPECT_EQ(encodeWire(bounds.json()), R"({"height":200,"width":300,"x":10,"y":20})");
}

TEST(WindowInfo, WritesAllSevenMembers) {
    // An unknown onCurrentSpace is written as null, not left out. The eighth field does not reach
    // the JSON.
    WindowInfo info{7, 1234, "gedit", "", {0, 0, 640.5, 480}, true, std::nullopt, std::nullopt};
    EXPECT_EQ(encodeWire(info.json()),
              R"({"appName":"gedit","bounds":{"height":480,"width":640.5,"x":0,"y":0},"isOnScreen":true,)"
              R"("onCurrentSpace":null,"pid":1234,"title":"","windowId":7})");
    info.onCurrentSpace = false;
    // This id exceeds a signed 32-bit integer, yet a double holds it exactly.
    info.windowID = 4294967295u;
    EXPECT_EQ(info.json()["onCurrentSpace"], JSONValue(false));
    EXPECT_EQ(info.json()["windowId"], JSONValue(4294967295.0));
}

TEST(ApplicationInfo, OmitsUnknownValuesAndInternalFields) {
    // Both paths and the flag are set, but only the pid is written.
    ApplicationInfo info{123,          std::nullopt, std::nullopt, "/usr/share/applications/x.desktop",
                         "/usr/bin/x", true};
    EXPECT_EQ(encodeWire(info.json()), R"({"pid":123})");
    info.name = "Text Editor";
    info.bundleID = "org.gnome.gedit.desktop";
    EXPECT_EQ(encodeWire(info.json()),
              R"({"bundleId":"org.gnome.gedit.desktop","name":"Text Editor","pid":123})");
}

}  // namespace
}  // namespace vek
