/*
 * Answers questions about the session, its windows and its processes from the raw facts of
 * windowServer_ and processes_, turning missing facts into defaults, none or a NativeFailure.
 * windows() builds the window records, and ownedWindow() picks one from its unfiltered list and
 * adds the owner check. identity() pairs a pid with its start time and verify() compares that pair
 * with the present one, so a pid reused by a later process is noticed. The methods store no
 * answers, so a result describes only the moment of its call.
 */
#include "capture/native_platform.h"

#include <string_view>
#include <unordered_map>

#include "capture/window_spaces.h"
#include "protocol/native_failure.h"

namespace vek {

namespace {

// Decodes bytes as UTF-8, putting U+FFFD in place of every maximal invalid subsequence (as the usual
// lossy decoders do), so that a path with stray bytes still names something printable.
std::string lossyUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // Bounds for the second byte. Some leads narrow them, so overlong forms, surrogates and
        // values past U+10FFFF fail at that byte and the scalar need not be computed.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        // Counts the bytes accepted, the lead included. It stays below `length` when a byte is out
        // of bounds or the input ends.
        std::size_t j = 1;
        for (; j < length && i + j < bytes.size(); ++j) {
            auto next = static_cast<unsigned char>(bytes[i + j]);
            unsigned char min = j == 1 ? low : 0x80;
            unsigned char max = j == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
        }
        if (j == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(replacement);
        }
        // After a failure this skips just the accepted bytes, and the offending one is decoded
        // anew. E2 82 41 gives U+FFFD and "A"; ED A0 80 gives U+FFFD three times, because A0 is
        // already refused after ED.
        i += j;
    }
    return out;
}

}  // namespace

std::optional<bool> NativePlatform::sessionLocked() const {
    auto facts = windowServer_->sessionFacts();
    // A lock reported by anyone wins over every other fact.
    if (facts.loginManagerLocked == true || facts.screenSaverActive == true) {
        return true;
    }
    // A dedicated desktop has no locker: an answering display with no lock reported is an unlocked session.
    if (facts.displayReachable) {
        return false;
    }
    // Neither a lock nor a reachable display was reported, so the state is unknown.
    // requireUnlocked() refuses that with its own failure and does not take it for unlocked.
    return std::nullopt;
}

void NativePlatform::requireUnlocked(std::optional<bool> state) {
    if (!state) {
        throw NativeFailure::sessionUnavailable();
    }
    if (*state) {
        throw NativeFailure::sessionLocked();
    }
}

std::vector<WindowInfo> NativePlatform::windows(bool allLayers) const {
    auto list = windowServer_->windowList();
    if (!list) {
        // A missing list looks the same to the caller as a list without windows; ownedWindow()
        // then reports the window as unavailable.
        return {};
    }
    std::unordered_map<std::uint32_t, WindowSpaceMembership> memberships;
    // Memberships are looked up in one call for the whole list, and only for the filtered view.
    // With allLayers the map stays empty and onCurrentSpace keeps its initial value.
    if (!allLayers) {
        std::vector<std::uint32_t> ids;
        for (const auto& entry : *list) {
            if (entry.number) {
                ids.push_back(*entry.number);
            }
        }
        memberships = WindowSpaces(*windowServer_).memberships(ids);
    }
    std::vector<WindowInfo> windows;
    for (const auto& entry : *list) {
        // An entry that does not state its layer is kept; only a known layer other than 0 is
        // filtered out.
        if (!allLayers && entry.layer && *entry.layer != 0) {
            continue;
        }
        // Without a number or an owner a window could be neither addressed nor checked against a
        // process.
        if (!entry.number || !entry.ownerPID) {
            continue;
        }
        WindowInfo info;
        info.windowID = *entry.number;
        info.pid = *entry.ownerPID;
        // Each missing part becomes 0 by itself: bounds with x but no width keep their x and get a
        // width of 0.
        auto bounds = entry.bounds.value_or(RawWindowBounds{});
        info.bounds = WindowBounds{bounds.x.value_or(0), bounds.y.value_or(0), bounds.width.value_or(0),
                                   bounds.height.value_or(0)};
        info.appName = entry.ownerName.value_or(std::string());
        info.title = entry.name.value_or(std::string());
        info.isOnScreen = entry.isOnScreen.value_or(false);
        info.transientFor = entry.transientFor;
        if (auto membership = memberships.find(info.windowID); membership != memberships.end()) {
            info.onCurrentSpace = membership->second.onCurrentSpace();
        }
        windows.push_back(std::move(info));
    }
    return windows;
}

WindowInfo NativePlatform::ownedWindow(std::int32_t pid, std::uint32_t windowID) const {
    std::optional<WindowInfo> found;
    // Asks for all layers, so that a window outside layer 0 can be found too.
    for (auto& window : windows(true)) {
        if (window.windowID == windowID) {
            found = std::move(window);
            break;
        }
    }
    // The search went by window id alone, so a window that belongs to another pid is reported as
    // such and not as missing.
    return requireOwnedWindow(pid, found);
}

WindowInfo NativePlatform::requireOwnedWindow(std::int32_t pid, const std::optional<WindowInfo>& window) {
    if (!window) {
        throw NativeFailure::windowUnavailable();
    }
    if (window->pid != pid) {
        throw NativeFailure::windowOfAnotherApp();
    }
    return *window;
}

ProcessIdentity NativePlatform::identity(std::int32_t pid) const {
    auto started = processes_->startTime(pid);
    if (!started) {
        throw NativeFailure::appUnavailable();
    }
    return ProcessIdentity{pid, started->seconds, started->microseconds};
}

void NativePlatform::verify(const ProcessIdentity& identity) const {
    auto started = processes_->startTime(identity.pid);
    if (!started) {
        throw NativeFailure::appUnavailable();
    }
    // Both parts must agree: a start time that differs only in microseconds is another process.
    if (started->seconds != identity.startedSeconds ||
        started->microseconds != identity.startedMicroseconds) {
        throw NativeFailure::staleApp();
    }
}

std::optional<std::string> NativePlatform::executablePath(std::int32_t pid) const {
    auto raw = processes_->executablePath(pid);
    if (!raw) {
        return std::nullopt;
    }
    std::string_view bytes(*raw);
    // Keeps what precedes the first NUL. Without one, find() gives npos and the whole string
    // stays.
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.empty()) {
        return std::nullopt;
    }
    return lossyUTF8(bytes);
}

std::optional<std::int32_t> NativePlatform::frontPID() const {
    auto pid = WindowSpaces(*windowServer_).frontProcess();
    // Zero and negative pids name no single process, so they count as no front process.
    if (pid && *pid > 0) {
        return pid;
    }
    return std::nullopt;
}

std::optional<std::int32_t> NativePlatform::sessionID(std::int32_t pid) const {
    return processes_->sessionID(pid);
}

std::vector<std::int32_t> NativePlatform::sessionMembers(std::int32_t session) const {
    return processes_->sessionMembers(session);
}

}  // namespace vek
