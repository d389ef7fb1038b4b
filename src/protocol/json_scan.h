#pragma once

#include <optional>
#include <string_view>

namespace vek {

// What one top-level member of a JSON Lines frame says, found without decoding the frame.
//
// The stdio client only needs to know whether a request line is a cancel line and whether a reply line is
// a diagnostic; decoding every line whole for that cost it as much as the helper's own work on a large
// request, and a 32 MiB reply was decoded only to learn its "type". The scan checks the whole line as
// JSON (strings, escapes, UTF-8, numbers, nesting) but builds nothing and copies nothing.
struct TopLevelMember {
    // False when the scan cannot tell cheaply: the line is not a well-formed JSON object, nests deeper
    // than a decoder accepts, names a member with escapes, names `name` more than once, or gives it a
    // string with escapes. The caller then decodes the line, which decides (and reports what is wrong).
    bool certain = false;
    // When certain: the member's string value as it stands in the line, or none when the object has no
    // such member or its value is not a string.
    std::optional<std::string_view> text;
};

TopLevelMember scanTopLevelString(std::string_view line, std::string_view name);

// True when `line` certainly has no top-level member `name` whose value is the string `value`; false when
// it has, or when only decoding can tell.
bool certainlyNotTopLevelString(std::string_view line, std::string_view name, std::string_view value);

}  // namespace vek
