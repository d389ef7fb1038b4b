#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/native_platform.h"
#include "input/pid_event_poster.h"
#include "protocol/window_point.h"
#include "protocol/window_route.h"

namespace vek {

// Clicks, drags and scrolls inside one window of one process, addressed by window-local points, and the
// system-pointer hover with its foreground check. Every gesture is built completely before its first event
// is posted; once a button went down, every exit path posts its up (a cancelled drag releases the button
// where the pointer last was).
//
// Thread: the worker's serial executor (hover: the main thread); blocks it during pauses. Owner: the
// worker, sharing the poster with the keyboard input.
class WindowPointerInput {
public:
    using CancellationCheck = std::function<void()>;

    WindowPointerInput(std::shared_ptr<const PIDEventPoster> poster, CancellationCheck checkCancellation);

    void click(const WindowRoute& route, WindowPoint point, std::string_view button, int count,
               const std::vector<std::string>& modifiers);
    void scroll(const WindowRoute& route, WindowPoint point, std::int32_t deltaLinesX,
                std::int32_t deltaLinesY);
    void drag(const WindowRoute& route, WindowPoint from, WindowPoint to, std::int64_t durationMs,
              std::int64_t steps, std::string_view button, const std::vector<std::string>& modifiers);

    // "INVALID_ARGUMENT" unless the point lies inside the route's bounds; answers the global point.
    static EventPoint validate(WindowPoint point, const WindowRoute& route);
    // The button number of "left", "right", "middle"; "INVALID_ARGUMENT" "Unsupported mouse button".
    static std::uint32_t buttonNumber(std::string_view button);

    // Moves the real pointer to the point, only when the route's window is the front process's window
    // under it.
    static void hover(const WindowRoute& route, WindowPoint point, const NativePlatform& native,
                      WindowServer& windowServer, const PIDEventPoster& poster,
                      const CancellationCheck& checkCancellation);
    static void requireSystemPointerTarget(const WindowRoute& route, std::optional<std::int32_t> frontPID,
                                           std::optional<std::uint32_t> hitWindowID);

private:
    struct MousePair {
        InputEvent down;
        InputEvent up;
    };

    void prepare() const;
    void postPair(const MousePair& pair, std::int32_t pid, double downInterval);

    std::shared_ptr<const PIDEventPoster> poster_;
    CancellationCheck checkCancellation_;
};

}  // namespace vek
