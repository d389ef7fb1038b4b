#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// Where in a control's value a selection named by its content goes. Offsets and lengths count UTF-16
// code units of the value, as the platform's text ranges do; matching is literal (no case folding, no
// normalisation), and context that would reach outside the value never matches.
//
// No state; callable from any thread.
class TextSelection {
public:
    struct Range {
        std::int64_t location = 0;
        std::int64_t length = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    // mode: "text" selects the match, "cursor_before" / "cursor_after" put an empty selection at its start
    // / end. Strings are UTF-8. Throws "INVALID_ARGUMENT", "AMBIGUOUS_TEXT" or "TEXT_NOT_FOUND".
    static Range range(std::string_view value, std::string_view text,
                       const std::optional<std::string>& prefix, const std::optional<std::string>& suffix,
                       std::string_view mode);

    // UTF-8 to UTF-16; each ill-formed piece becomes U+FFFD, as the platform shows it.
    static std::u16string utf16(std::string_view text);
};

}  // namespace vek
