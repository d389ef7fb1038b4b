#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek {

// What an application started through launchApp is given so that it exposes its accessibility tree from
// the start. Several toolkits decide once, while they start, whether to build a tree (Qt, Chromium), so an
// application the helper launches is told before it runs; one the user started is only read.
// docs/linux-platform.md ("Switching trees on at launch") keeps the table and the reasons.
struct LaunchAccessibility {
    std::vector<std::pair<std::string, std::string>> environment;  // set for the launched process
    std::vector<std::string> unset;                                // removed from its environment
    std::vector<std::string> arguments;                            // put right after the program
};

// The additions for an entry whose program is `executablePath` (resolved, as DesktopEntry has it).
LaunchAccessibility launchAccessibilityFor(const std::string& executablePath);

// `exec` (a desktop entry's Exec value) with `arguments` put right after its program (after `env`'s
// assignments when the line starts with env). The result is an Exec value again: arguments quoted as the
// desktop entry format wants them, field codes (%U, %f, ...) left as they are. None when `exec` cannot be
// parsed or has no program; `exec` unchanged when `arguments` is empty or already holds them all.
std::optional<std::string> execWithArguments(const std::string& exec,
                                             const std::vector<std::string>& arguments);

// Sets the accessibility bus's status properties (org.a11y.Status IsEnabled and ScreenReaderEnabled on
// the session bus's org.a11y.Bus) to true, each only when it is not true already. False when the session
// bus or the bus launcher does not answer.
bool switchAccessibilityStatusOn(GDBusConnection* session, int timeoutMs);

}  // namespace vek
