#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_table.h"

namespace vek {

// The process table read from /proc. Stateless apart from the boot time, which is read once: the kernel
// recomputes /proc/stat's btime from the wall clock, so a clock step would otherwise change the start time
// of every running process and make every identity look stale. The backend shares one instance.
// Thread: any thread.
class ProcProcessTable final : public ProcessTable {
public:
    // `procRoot` exists for tests; the backend uses "/proc".
    explicit ProcProcessTable(std::string procRoot = "/proc");

    std::optional<ProcessStartTime> startTime(std::int32_t pid) override;
    std::optional<std::string> executablePath(std::int32_t pid) override;
    bool isTerminated(std::int32_t pid) override;
    std::optional<std::int32_t> sessionID(std::int32_t pid) override;
    // Reads every /proc/<pid>/stat; a zombie counts as gone.
    std::vector<std::int32_t> sessionMembers(std::int32_t session) override;

    // The name the window list shows as a window's owner: the executable's file name, else the kernel's
    // short command name; none when the process is gone.
    std::optional<std::string> processName(std::int32_t pid);

    // Parsing, exposed for tests. A /proc/<pid>/stat line: the state letter and the start time in clock
    // ticks after boot (field 22). The command name may hold spaces and parentheses, so the fields are
    // counted from the last ')'.
    struct StatFields {
        char state = '?';
        std::int32_t session = 0;  // field 6
        std::uint64_t startTicks = 0;
    };
    static std::optional<StatFields> parseStat(std::string_view stat);
    // The "btime" line of /proc/stat: seconds since the epoch at boot.
    static std::optional<std::uint64_t> parseBootTime(std::string_view procStat);
    // Boot time plus ticks, as whole seconds and microseconds.
    static ProcessStartTime startTimeFrom(std::uint64_t bootSeconds, std::uint64_t startTicks,
                                          std::uint64_t ticksPerSecond);

private:
    std::optional<std::uint64_t> bootSeconds();
    std::string pidPath(std::int32_t pid, std::string_view leaf) const;

    std::string procRoot_;
    std::uint64_t ticksPerSecond_;
    std::mutex bootLock_;
    std::optional<std::uint64_t> bootSeconds_;
};

}  // namespace vek
