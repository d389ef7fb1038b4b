#include "shared_helper/shared_helper_options.h"

#include <locale.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "protocol/native_failure.h"

namespace vek {

namespace {

bool isRuntimeKey(const std::string& key) {
    if (key.size() != 64) {
        return false;
    }
    for (const char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The whole text as strtod reads it in the C locale: no leading white space, nothing after the number.
std::optional<double> parseMilliseconds(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Socket addresses of peers on other systems hold 104 bytes of path with the terminating zero; keeping
// below that here (Linux allows 108) means the same runtime directory works wherever the key does.
constexpr std::size_t socketPathLimit = 104;

}  // namespace

SharedHelperOptions SharedHelperOptions::fromArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty() || (arguments[0] != "--ensure-shared" && arguments[0] != "--serve")) {
        throw NativeFailure::invalidArgument("Expected shared helper launch mode");
    }
    std::optional<std::string> runtimeKey;
    std::optional<std::string> directory;
    std::optional<std::string> startupTimeout;
    for (std::size_t index = 1; index < arguments.size(); index += 2) {
        const std::string& name = arguments[index];
        std::optional<std::string>* slot = nullptr;
        if (name == "--runtime-key") {
            slot = &runtimeKey;
        } else if (name == "--runtime-directory") {
            slot = &directory;
        } else if (name == "--startup-timeout-ms") {
            slot = &startupTimeout;
        }
        if (index + 1 >= arguments.size() || slot == nullptr || slot->has_value()) {
            throw NativeFailure::invalidArgument("Invalid shared helper option " + name);
        }
        *slot = arguments[index + 1];
    }

    // NaN stands for "missing or unreadable" and fails the range test below.
    const double milliseconds = startupTimeout ? parseMilliseconds(*startupTimeout).value_or(NAN) : NAN;
    if (!runtimeKey || !isRuntimeKey(*runtimeKey) || !directory || !directory->starts_with('/') ||
        !std::isfinite(milliseconds) || milliseconds <= 0 || milliseconds > 2147483647.0) {
        throw NativeFailure::invalidArgument(
            "Shared helper requires SHA-256 runtime key, absolute runtime directory and positive startup "
            "timeout");
    }
    SharedHelperOptions options{*runtimeKey, *directory, milliseconds / 1000.0};
    if (options.socketPath().size() >= socketPathLimit) {
        throw NativeFailure::invalidArgument("Shared helper Unix socket path is too long");
    }
    return options;
}

}  // namespace vek
