#include "platform/linux/x11_window_server.h"

#include <gtest/gtest.h>

namespace vek {
namespace {

// A display number nothing listens on: every answer must be "unknown", never a failure or a hang.
constexpr const char* kNoDisplay = ":31999";

TEST(X11WindowServer, UnreachableDisplayAnswersUnknownEverywhere) {
    ProcProcessTable processes;
    SessionLocks locks;
    X11Display display{std::string(kNoDisplay)};
    X11WindowServer server(processes, locks, display);
    EXPECT_EQ(server.windowList(), std::nullopt);
    EXPECT_FALSE(server.sessionFacts().displayReachable);
    EXPECT_EQ(server.spacesOfWindow(1), std::nullopt);
    EXPECT_EQ(server.displayOfWindow(1), std::nullopt);
    EXPECT_EQ(server.currentSpaceOfDisplay(kNoDisplay), std::nullopt);
    EXPECT_EQ(server.frontProcessPID(), std::nullopt);
    EXPECT_EQ(server.windowNumberAt(1, 1), std::nullopt);
    EXPECT_FALSE(server.activateWindow(1));
}

}  // namespace
}  // namespace vek
