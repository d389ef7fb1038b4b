#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    // The session a process belongs to (Linux: the session id, the pid of the session's leader); none
    // when the process is gone or the platform has no sessions. A launch runs the application in a
    // session of its own, so this tells the processes that launch started from everything else.
    virtual std::optional<std::int32_t> sessionID(std::int32_t /*pid*/) { return std::nullopt; }
    // Every live process of a session, in no particular order; empty when none can be found.
    virtual std::vector<std::int32_t> sessionMembers(std::int32_t /*session*/) { return {}; }
};

}  // namespace vek
