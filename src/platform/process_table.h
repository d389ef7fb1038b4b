#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vek {

// The start time of one process run, as the kernel reports it. With the pid it names one run: a pid alone
// can be reused by a later process.
struct ProcessStartTime {
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;
    friend bool operator==(const ProcessStartTime&, const ProcessStartTime&) = default;
};

// The process table (/proc on Linux). Thread: any thread; no state.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // None when the process does not exist or cannot be inspected.
    virtual std::optional<ProcessStartTime> startTime(std::int32_t pid) = 0;
    // The path of the process's executable as raw bytes (not necessarily UTF-8; links not resolved
    // beyond what the system reports); none when unknown.
    virtual std::optional<std::string> executablePath(std::int32_t pid) = 0;
    // True when the process has ended (gone, or exited and not yet reaped).
    virtual bool isTerminated(std::int32_t pid) = 0;
};

}  // namespace vek
