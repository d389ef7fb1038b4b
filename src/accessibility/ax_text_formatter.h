#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accessibility/ax_text_node.h"

namespace vek {

// The snapshot text an agent reads: one line per meaningful node, indented by tree level, with the index
// an action names. Given the same nodes the text is byte for byte the same, so agents and tests can rely
// on its exact form. No platform calls; stateless.
class AXTextFormatter {
public:
    // "AX scope=<scope> offsets=UTF-16", plus " bounds=global-points" with details.
    static std::string header(std::string_view scope, bool details);
    static std::string line(const AXTextNode& node, int level, bool details);
    // "Accessibility tree truncated (maxElements=…, maxDepth=…). …" naming only the limits given.
    static std::string truncation(std::optional<std::int64_t> maxElements,
                                  std::optional<std::int64_t> maxDepth);
    static constexpr std::string_view menuLine =
        "Menu contents omitted; request includeMenus=true to expand.";

    // A string in double quotes, one Unicode scalar at a time, with the control characters, quotes and
    // backslash escaped so that a value can never break its line. Ill-formed UTF-8 is written as U+FFFD.
    static std::string quoted(std::string_view text);
    // Shortest text that reads back as the same double, with ".0" after whole numbers.
    static std::string number(double value);
};

}  // namespace vek
