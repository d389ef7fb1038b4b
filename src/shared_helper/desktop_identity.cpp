#include "shared_helper/desktop_identity.h"

#include <sys/stat.h>

#include <cstdlib>

namespace vek {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Leading zeros name the same display (xcb reads the number with strtol).
std::string_view withoutLeadingZeros(std::string_view digits) {
    std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

// The address GLib connects to for the session bus, as the backend asks for it: the explicit address, or
// the standard per-user socket (never an autolaunched bus).
std::string sessionBusAddress() {
    std::string given = environment("DBUS_SESSION_BUS_ADDRESS");
    if (!given.empty()) {
        return given;
    }
    std::string runtime = environment("XDG_RUNTIME_DIR");
    struct stat status {};
    if (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        return "unix:path=" + runtime + "/bus";
    }
    return {};
}

}  // namespace

std::string normaliseDisplay(std::string_view display) {
    std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) {
        return std::string(display);
    }
    std::string_view host = display.substr(0, colon);
    std::string_view rest = display.substr(colon + 1);
    std::string_view number = rest.substr(0, rest.find('.'));
    if (!allDigits(number) || number.size() > 9) {
        return std::string(display);
    }
    if (number.size() < rest.size() && !allDigits(rest.substr(number.size() + 1))) {
        return std::string(display);
    }
    if (host == "unix") {
        host = {};
    }
    return std::string(host) + ":" + std::string(withoutLeadingZeros(number));
}

DesktopIdentity DesktopIdentity::fromEnvironment() {
    return {normaliseDisplay(environment("DISPLAY")), sessionBusAddress(), environment("AT_SPI_BUS_ADDRESS"),
            environment("WAYLAND_DISPLAY")};
}

std::string DesktopIdentity::text() const {
    // Line feeds inside a member would let two different identities print alike; they are escaped.
    auto line = [](std::string_view name, std::string_view value) {
        std::string out(name);
        out += '=';
        for (char c : value) {
            if (c == '\\' || c == '\n') {
                out += '\\';
            }
            out += c == '\n' ? 'n' : c;
        }
        out += '\n';
        return out;
    };
    return line("display", display) + line("session-bus", sessionBus) +
           line("accessibility-bus", accessibilityBus) + line("wayland", wayland);
}

}  // namespace vek
