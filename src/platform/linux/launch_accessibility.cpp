#include "platform/linux/launch_accessibility.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "platform/linux/desktop_entry.h"
#include "platform/linux/gobject_ptr.h"

namespace vek {

namespace {

// Chromium and the browsers built on it keep web content out of the tree unless told on the command line.
// Known by the name their launchers have; an executable with Chromium's sandbox helper beside it (Google
// Chrome's real binary, Electron applications) is one too.
constexpr std::array<std::string_view, 12> chromiumPrograms = {
    "chromium",           "chromium-browser",       "google-chrome", "google-chrome-stable",
    "google-chrome-beta", "google-chrome-unstable", "chrome",        "brave-browser",
    "microsoft-edge",     "microsoft-edge-stable",  "vivaldi",       "electron"};

constexpr std::string_view forceRendererAccessibility = "--force-renderer-accessibility";

bool isChromium(const std::string& executablePath) {
    auto slash = executablePath.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(executablePath)
                                                       : std::string_view(executablePath).substr(slash + 1);
    if (std::find(chromiumPrograms.begin(), chromiumPrograms.end(), name) != chromiumPrograms.end()) {
        return true;
    }
    if (slash == std::string::npos) {
        return false;
    }
    struct stat status {};
    std::string sandbox = executablePath.substr(0, slash + 1) + "chrome-sandbox";
    return ::stat(sandbox.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isFieldCode(std::string_view argument) {
    return argument.size() == 2 && argument[0] == '%' && argument[1] != '%';
}

// An argument as the desktop entry format writes it: bare when it has no reserved character, else in
// double quotes with ", `, $ and \ escaped.
std::string execWord(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (!argument.empty() && argument.find_first_of(reserved) == std::string_view::npos) {
        return std::string(argument);
    }
    std::string word = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            word += '\\';
        }
        word += c;
    }
    word += '"';
    return word;
}

}  // namespace

LaunchAccessibility launchAccessibilityFor(const std::string& executablePath) {
    LaunchAccessibility additions;
    // Qt registers its tree only when told so or when a screen reader ran as it started.
    additions.environment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // Firefox (and GTK 2 applications) take this as the desktop's accessibility switch.
    additions.environment.emplace_back("GNOME_ACCESSIBILITY", "1");
    // GTK 3 leaves its accessibility bridge out when this is 1.
    additions.unset.emplace_back("NO_AT_BRIDGE");
    if (isChromium(executablePath)) {
        additions.arguments.emplace_back(forceRendererAccessibility);
    }
    return additions;
}

std::optional<std::string> execWithArguments(const std::string& exec,
                                             const std::vector<std::string>& arguments) {
    gchar** raw = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), nullptr, &raw, nullptr)) {
        return std::nullopt;
    }
    std::unique_ptr<gchar*, StrvFree> argv(raw);
    if (raw[0] == nullptr || raw[0][0] == '\0') {
        return std::nullopt;
    }
    std::vector<std::string> missing;
    for (const std::string& argument : arguments) {
        bool present = false;
        for (gchar** word = raw; *word != nullptr; ++word) {
            present = present || argument == *word;
        }
        if (!present) {
            missing.push_back(argument);
        }
    }
    if (missing.empty()) {
        return exec;
    }
    const std::size_t program = execProgramIndex(raw);
    std::string result;
    for (std::size_t at = 0; raw[at] != nullptr; ++at) {
        if (!result.empty()) {
            result += ' ';
        }
        result += isFieldCode(raw[at]) ? std::string(raw[at]) : execWord(raw[at]);
        if (at == program) {
            for (const std::string& argument : missing) {
                result += ' ';
                result += execWord(argument);
            }
        }
    }
    return result;
}

bool switchAccessibilityStatusOn(GDBusConnection* session, int timeoutMs) {
    if (session == nullptr) {
        return false;
    }
    for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
        GVariantPtr current(g_dbus_connection_call_sync(
            session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.Status", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            timeoutMs, nullptr, nullptr));
        if (current) {
            GVariant* inner = nullptr;
            g_variant_get(current.get(), "(v)", &inner);
            bool on = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
            g_variant_unref(inner);
            if (on) {
                continue;
            }
        }
        GVariantPtr set(g_dbus_connection_call_sync(
            session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", property, g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr));
        if (!set) {
            return false;
        }
    }
    return true;
}

}  // namespace vek
