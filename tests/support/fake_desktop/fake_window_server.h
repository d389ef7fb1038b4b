#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_desktop/fake_process_table.h"
#include "platform/window_server.h"

namespace vek::testing {

// The windows, spaces and session of the fake desktop, with the defaults an X11 desktop without a
// locker answers: the display is reachable, logind and the screensaver say nothing, every window is on
// space 1 of display kDisplay, which shows space 1.
//
// Thread-safe. Reads the process table (for owner names) under its own lock, never the reverse.
class FakeWindowServer final : public WindowServer {
public:
    static constexpr const char* kDisplay = ":0";

    explicit FakeWindowServer(FakeProcessTable& processes);

    // A normal on-screen window on layer 0. Its owner name is filled in from the process when added.
    static RawWindowEntry window(std::uint32_t id, std::int32_t pid, std::string title, double x, double y,
                                 double width, double height);
    // Adds in front (or at the back); the entry is listed exactly as given (apart from the owner name
    // of a running process), so malformed entries can be scripted by leaving members out.
    void addWindow(RawWindowEntry entry, bool inFront = true);
    void removeWindow(std::uint32_t id);
    void moveWindow(std::uint32_t id, double x, double y, double width, double height);
    void raiseWindow(std::uint32_t id);
    void setWindowEntry(std::uint32_t id, RawWindowEntry entry);
    // The window list answers nothing at all.
    void setWindowListAvailable(bool available);
    void setWindowSpaces(std::uint32_t id, std::optional<std::vector<RawSpaceNumber>> spaces);
    void setWindowDisplay(std::uint32_t id, std::optional<std::string> display);
    void setCurrentSpace(const std::string& display, std::optional<std::uint64_t> space);
    void setSessionFacts(SessionFacts facts);
    void setFrontProcess(std::optional<std::int32_t> pid);
    // Replaces the hit test of windowNumberAt (default: the first on-screen window whose frame contains
    // the point, front to back).
    void setWindowAtPoint(std::optional<std::function<std::optional<std::uint32_t>(double, double)>> lookup);
    void setActivateWindowRefused(bool refused);
    std::vector<std::uint32_t> activatedWindows() const;

    // For the other fake services: every entry front to back, even while the list is scripted away.
    std::vector<RawWindowEntry> entries() const;
    // The process becomes the front one and its windows come to the front, keeping their own order.
    void bringProcessToFront(std::int32_t pid);

    std::optional<std::vector<RawWindowEntry>> windowList() override;
    SessionFacts sessionFacts() override;
    std::optional<std::vector<RawSpaceNumber>> spacesOfWindow(std::uint32_t window) override;
    std::optional<std::string> displayOfWindow(std::uint32_t window) override;
    std::optional<std::uint64_t> currentSpaceOfDisplay(const std::string& display) override;
    std::optional<std::int32_t> frontProcessPID() override;
    std::optional<std::uint32_t> windowNumberAt(double x, double y) override;
    bool activateWindow(std::uint32_t window) override;

private:
    struct Window {
        RawWindowEntry entry;
        std::optional<std::vector<RawSpaceNumber>> spaces;
        bool spacesScripted = false;
        std::optional<std::string> display;
        bool displayScripted = false;
    };

    Window* find(std::uint32_t id);
    void processExited(std::int32_t pid);
    void raiseWindowLocked(std::uint32_t id);

    FakeProcessTable& processes_;
    mutable std::mutex lock_;
    std::vector<Window> windows_;  // front to back
    bool windowListAvailable_ = true;
    std::map<std::string, std::optional<std::uint64_t>> currentSpaces_;
    SessionFacts session_{true, std::nullopt, std::nullopt};
    std::optional<std::int32_t> frontPID_;
    std::optional<std::function<std::optional<std::uint32_t>(double, double)>> windowAtPoint_;
    bool activateWindowRefused_ = false;
    std::vector<std::uint32_t> activatedWindows_;
};

}  // namespace vek::testing
