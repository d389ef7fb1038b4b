// Prints what the Linux window server backend sees, as JSON lines, so desktop tests can compare it with
// xwininfo and xprop:
//   platform_probe [--pid <pid>]... [--at <x> <y>]... [--activate <window>]
// Lines: one {"kind":"window",...} per listed window (front to back, every layer), then
// {"kind":"front"}, {"kind":"session"}, and one line per --pid, --at and --activate in the order given.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "capture/native_platform.h"
#include "capture/window_spaces.h"
#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_window_server.h"
#include "protocol/native_failure.h"

namespace {

using nlohmann::json;

// Turns an empty optional into JSON null, so a fact the backend could not tell still appears under
// its key instead of being left out.
template <class T>
json optional(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

void print(const json& line) {
    // An indent of -1 keeps each object on one line. Window titles come from other programs and
    // may hold invalid UTF-8, on which dump would throw by default; the replace handler
    // substitutes the bad bytes.
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

int usage() {
    std::cerr << "usage: platform_probe [--pid <pid>]... [--at <x> <y>]... [--activate <window>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vek::ProcProcessTable processes;
    vek::SessionLocks locks;
    vek::X11Display display;
    vek::X11WindowServer server(processes, locks, display);
    vek::NativePlatform native(server, processes);

    auto entries = server.windowList();
    std::vector<std::uint32_t> ids;
    // An unavailable window list is treated like an empty one: no window lines are printed, and
    // the front and session lines still follow.
    for (const auto& entry : entries.value_or(std::vector<vek::RawWindowEntry>{})) {
        if (entry.number) {
            ids.push_back(*entry.number);
        }
    }
    // Memberships are asked for once, for all numbered windows together, and looked up by id in
    // the loop below.
    auto memberships = vek::WindowSpaces(server).memberships(ids);
    for (const auto& entry : entries.value_or(std::vector<vek::RawWindowEntry>{})) {
        json line{{"kind", "window"},
                  {"windowId", optional(entry.number)},
                  {"pid", optional(entry.ownerPID)},
                  {"layer", optional(entry.layer)},
                  {"appName", optional(entry.ownerName)},
                  {"title", optional(entry.name)},
                  {"isOnScreen", optional(entry.isOnScreen)},
                  {"transientFor", optional(entry.transientFor)}};
        if (entry.bounds) {
            line["bounds"] = {{"x", optional(entry.bounds->x)},
                              {"y", optional(entry.bounds->y)},
                              {"width", optional(entry.bounds->width)},
                              {"height", optional(entry.bounds->height)}};
        } else {
            line["bounds"] = nullptr;
        }
        // Both keys start as null and are filled only when the window has a number and a
        // membership was found, so each window line has the same keys.
        line["onCurrentSpace"] = nullptr;
        line["spaces"] = nullptr;
        if (entry.number) {
            if (auto found = memberships.find(*entry.number); found != memberships.end()) {
                line["onCurrentSpace"] = optional(found->second.onCurrentSpace());
                line["spaces"] = optional(found->second.spaceIDs);
            }
        }
        print(line);
    }
    print({{"kind", "front"}, {"pid", optional(native.frontPID())}});
    auto facts = server.sessionFacts();
    print({{"kind", "session"},
           {"locked", optional(native.sessionLocked())},
           {"displayReachable", facts.displayReachable},
           {"loginManagerLocked", optional(facts.loginManagerLocked)},
           {"screenSaverActive", optional(facts.screenSaverActive)}});

    // Options run after the dump above, one after another, so the window lines show the desktop
    // before any --activate. An option short of its values fails its length check and ends in
    // usage(), with the earlier lines already printed.
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        try {
            if (option == "--pid" && i + 1 < argc) {
                auto pid = static_cast<std::int32_t>(std::strtol(argv[++i], nullptr, 10));
                json line{{"kind", "identity"}, {"pid", pid}};
                // A NativeFailure, such as for a pid that can't be identified, becomes an error
                // field in this line, and the later options still run. Fields set before the
                // failure stay in the line. Other exceptions reach the outer catch and end the
                // probe.
                try {
                    auto identity = native.identity(pid);
                    line["startedSeconds"] = identity.startedSeconds;
                    line["startedMicroseconds"] = identity.startedMicroseconds;
                    line["executablePath"] = optional(native.executablePath(pid));
                } catch (const vek::NativeFailure& failure) {
                    line["error"] = {{"code", failure.code()}, {"message", failure.message()}};
                }
                print(line);
            } else if (option == "--at" && i + 2 < argc) {
                // Each value is read in its own statement, which fixes the order: x first, then y.
                double x = std::strtod(argv[++i], nullptr);
                double y = std::strtod(argv[++i], nullptr);
                print({{"kind", "windowAt"},
                       {"x", x},
                       {"y", y},
                       {"windowId", optional(server.windowNumberAt(x, y))}});
            } else if (option == "--activate" && i + 1 < argc) {
                // Base 0 accepts hexadecimal as well as decimal ids, so 0x1a and 26 name the same
                // window, and an id can be pasted as xwininfo prints it.
                auto window = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
                print({{"kind", "activate"}, {"windowId", window}, {"sent", server.activateWindow(window)}});
            } else {
                return usage();
            }
        } catch (const std::exception& error) {
            std::cerr << "platform_probe: " << error.what() << "\n";
            return 1;
        }
    }
    return 0;
}
