#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json_value.h"

namespace vek {

// One running application in a catalog snapshot. A plain value.
struct ApplicationInfo {
    std::int32_t pid = 0;
    std::optional<std::string> name;            // localized application name
    std::optional<std::string> bundleID;        // desktop-file id on this platform
    std::optional<std::string> path;            // the application's desktop entry
    std::optional<std::string> executablePath;  // its executable
    bool regular = false;                       // owns normal top-level windows (not an accessory)

    // {"pid":…} plus "name" and "bundleId" only when known; unknown values are omitted, not null, and
    // the paths and `regular` stay inside the helper.
    JSONValue json() const;

    friend bool operator==(const ApplicationInfo&, const ApplicationInfo&) = default;
};

}  // namespace vek
