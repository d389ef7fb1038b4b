#pragma once

#include <cstdint>

namespace vek {

// One particular run of a process. A pid alone can be reused by a later process; a pid with its start
// time cannot, so every handle, plan and route that names a process holds one of these and re-verifies
// it before acting. A plain value.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t startedSeconds = 0;       // start time, whole seconds, as the kernel reports it
    std::uint64_t startedMicroseconds = 0;  // start time, microsecond part

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

}  // namespace vek
