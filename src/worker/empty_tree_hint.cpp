/*
 * Turns the counts of a finished projection into advice for whoever reads the snapshot, or into
 * nothing when no advice is due.
 */
#include "worker/empty_tree_hint.h"

namespace vek {

std::optional<std::string> emptyTreeHint(const AXProjection& projection, bool showsWindows) {
    // A truncated walk proves nothing about what it did not reach, so it gets no hint even with
    // zero descendants, and a single descendant is enough to suppress it.
    if (!showsWindows || projection.truncated || projection.descendants > 0) {
        return std::nullopt;
    }
    if (projection.roots == 0) {
        return "The application shows windows but exposes no accessibility tree for them: it is not on the "
               "accessibility bus or has not built its tree. If it started a moment ago, read again. Qt "
               "applications build a tree only when started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, "
               "Chromium "
               "and Electron applications only when started with --force-renderer-accessibility after "
               "accessibility was on: start them again through getApp and launchApp, which gives them both. "
               "Meanwhile use screenshot and actions by window coordinates.";
    }
    // Reached with at least one root and no descendants, such as one window element without
    // children. The Qt setting is left out here, since it concerns applications that build no
    // tree.
    return "The application's windows are in its accessibility tree but show nothing inside. If it started "
           "a moment ago, read again. Chromium and Electron applications fill their windows only when "
           "started "
           "with --force-renderer-accessibility after accessibility was on: start them again through getApp "
           "and launchApp, which does that. Meanwhile use screenshot and actions by window coordinates.";
}

}  // namespace vek
