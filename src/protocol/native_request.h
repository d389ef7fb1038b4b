#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_value.h"

namespace vek {

// One parsed request line: {"id": string, "method": string, "params": any}. `params` is checked against
// the operation table only at admission (RequestParameters), after the request holds the native slot.
struct NativeRequest {
    std::string id;
    std::string method;
    JSONValue params;

    // Throws JSONDecodeError when the line is not JSON, and NativeFailure::invalidEnvelope() when it is not
    // exactly an object with the three members (see envelopeSeparatorCount for repeated members).
    static NativeRequest parse(std::string_view line);
    // The same, for a caller that has already decoded `line` into `decoded`.
    static NativeRequest parse(std::string_view line, const JSONValue& decoded);

    // Commas at nesting depth one outside string literals, counted on the raw bytes. A decoder keeps one
    // of two repeated members silently; a well-formed envelope has exactly two such commas, so a repeated
    // "id" is caught here.
    static std::size_t envelopeSeparatorCount(std::string_view line);
};

// The id named by a cancel line ({"type":"cancel","id":<string>} and nothing else), or none when the
// frame is anything else, including text that is not JSON. Never throws.
std::optional<std::string> cancelLineID(std::string_view line);
std::optional<std::string> cancelLineID(const JSONValue& decoded);
inline std::optional<std::string> cancelLineID(const char* line) {
    return cancelLineID(std::string_view(line));
}

}  // namespace vek
