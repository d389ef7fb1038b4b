/*
 * Answers questions about a process by reading text files and links under a proc root directory
 * given at construction. Most queries go through one path: build the pid's path, read the file up
 * to a cap, parse the stat line, then judge or convert the fields. The files are read afresh on
 * each query, so answers can differ between calls as processes come and go; only the boot time is
 * kept, under a lock. Failures come back as an empty optional, an empty list or, for the
 * termination check, as a verdict.
 */
#include "platform/linux/proc_process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

namespace vek {

namespace {

// /proc/<pid>/stat is one line well under 1 KiB; /proc/stat grows with the number of CPUs. Reads stop at
// these caps so a strange file cannot make us allocate without bound.
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxProcStatBytes = 1 << 20;
// PATH_MAX: a longer link target is cut by the kernel anyway.
constexpr std::size_t kMaxPathBytes = 4096;

// Returns at most `cap` bytes. An open or read error gives nothing, even if some bytes had already
// arrived, whereas an empty file gives an empty string.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    bool failed = false;
    while (text.size() < cap) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    // Reads come in blocks of up to 4096 bytes, so the last one can overshoot: with a cap of 64, a
    // single read may bring in far more, and the excess is cut here.
    if (text.size() > cap) {
        text.resize(cap);
    }
    return text;
}

// The whole text must be digits: from_chars skips no leading blanks and accepts no plus sign, and
// the end check rejects trailing characters. Empty input and values beyond 64 bits also give
// nothing.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

ProcProcessTable::ProcProcessTable(std::string procRoot) : procRoot_(std::move(procRoot)) {
    long ticks = ::sysconf(_SC_CLK_TCK);
    // Keeps the divisor positive when sysconf reports an error.
    ticksPerSecond_ = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

std::string ProcProcessTable::pidPath(std::int32_t pid, std::string_view leaf) const {
    return procRoot_ + "/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::optional<ProcProcessTable::StatFields> ProcProcessTable::parseStat(std::string_view stat) {
    // The command name sits in parentheses and may itself contain spaces and ')', so counting
    // starts after the last one. In "42 (a) b) S 1 42 42" the rest is " S 1 42 42", making S field
    // 3 and the final 42 field 6, the session.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat.substr(close + 1);
    // Fields after the command name, 1-based as in proc(5): field 3 is the state, field 22 the start time.
    int field = 2;
    StatFields fields;
    bool haveState = false;
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) {
            ++at;
        }
        if (at >= rest.size()) {
            break;
        }
        std::size_t end = rest.find_first_of(" \n", at);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        std::string_view token = rest.substr(at, end - at);
        ++field;
        if (field == 3) {
            if (token.size() != 1) {
                return std::nullopt;
            }
            fields.state = token[0];
            haveState = true;
        } else if (field == 6) {
            std::int32_t session = 0;
            auto [last, error] = std::from_chars(token.data(), token.data() + token.size(), session);
            if (error != std::errc() || last != token.data() + token.size()) {
                return std::nullopt;
            }
            fields.session = session;
        } else if (field == 22) {
            auto ticks = parseUnsigned(token);
            if (!ticks || !haveState) {
                return std::nullopt;
            }
            fields.startTicks = *ticks;
            return fields;
        }
        at = end;
    }
    // The line ended before field 22, so a truncated line yields no fields at all, even if state
    // and session were already read.
    return std::nullopt;
}

std::optional<std::uint64_t> ProcProcessTable::parseBootTime(std::string_view procStat) {
    std::size_t at = 0;
    while (at < procStat.size()) {
        std::size_t end = procStat.find('\n', at);
        if (end == std::string_view::npos) {
            end = procStat.size();
        }
        std::string_view line = procStat.substr(at, end - at);
        constexpr std::string_view prefix = "btime ";
        if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
            // Padding has to go first, because parseUnsigned refuses anything but digits.
            while (!line.empty() && line.front() == ' ') {
                line.remove_prefix(1);
            }
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
                line.remove_suffix(1);
            }
            return parseUnsigned(line);
        }
        at = end + 1;
    }
    return std::nullopt;
}

ProcessStartTime ProcProcessTable::startTimeFrom(std::uint64_t bootSeconds, std::uint64_t startTicks,
                                                 std::uint64_t ticksPerSecond) {
    if (ticksPerSecond == 0) {
        ticksPerSecond = 100;
    }
    std::uint64_t wholeSeconds = startTicks / ticksPerSecond;
    std::uint64_t remainder = startTicks % ticksPerSecond;
    // Seconds since the epoch plus microseconds. With boot 1000, 12345 ticks and 100 ticks per
    // second, that is 1000 + 123 seconds, and the remaining 45 ticks become 45 * 1000000 / 100 =
    // 450000. Multiplying before dividing keeps the fraction, which integer division would
    // otherwise drop to 0.
    return ProcessStartTime{bootSeconds + wholeSeconds, remainder * 1'000'000 / ticksPerSecond};
}

std::optional<std::uint64_t> ProcProcessTable::bootSeconds() {
    // Read once per process table; a failed read is retried next time.
    std::lock_guard guard(bootLock_);
    if (!bootSeconds_) {
        if (auto text = readSmallFile(procRoot_ + "/stat", kMaxProcStatBytes)) {
            bootSeconds_ = parseBootTime(*text);
        }
    }
    return bootSeconds_;
}

std::optional<ProcessStartTime> ProcProcessTable::startTime(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    auto text = readSmallFile(pidPath(pid, "stat"), kMaxStatBytes);
    if (!text) {
        return std::nullopt;
    }
    auto fields = parseStat(*text);
    auto boot = bootSeconds();
    if (!fields || !boot) {
        return std::nullopt;
    }
    return startTimeFrom(*boot, fields->startTicks, ticksPerSecond_);
}

std::optional<std::string> ProcProcessTable::executablePath(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    // readlink writes no terminating zero and returns the length, so the buffer is sized up front
    // and shrunk to that length afterwards.
    std::string path(kMaxPathBytes, '\0');
    ssize_t n = ::readlink(pidPath(pid, "exe").c_str(), path.data(), path.size());
    if (n <= 0) {
        return std::nullopt;
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
}

bool ProcProcessTable::isTerminated(std::int32_t pid) {
    if (pid <= 0) {
        return true;
    }
    auto text = readSmallFile(pidPath(pid, "stat"), kMaxStatBytes);
    // A stat file that cannot be opened or read counts as terminated, unlike one that is read but
    // does not parse.
    if (!text) {
        return true;
    }
    auto fields = parseStat(*text);
    // Z: exited, not yet reaped; X: dead. An unparsable line means we cannot tell, so not terminated.
    return fields && (fields->state == 'Z' || fields->state == 'X');
}

std::optional<std::string> ProcProcessTable::processName(std::int32_t pid) {
    if (auto path = executablePath(pid)) {
        // Linux appends this suffix to the link target once the executable has been unlinked, as
        // when a package is upgraded under a running program. "/usr/bin/foo (deleted)" thus still
        // gives "foo".
        constexpr std::string_view deleted = " (deleted)";
        std::string_view name(*path);
        if (name.ends_with(deleted)) {
            name.remove_suffix(deleted.size());
        }
        auto slash = name.rfind('/');
        if (slash != std::string_view::npos && slash + 1 < name.size()) {
            return std::string(name.substr(slash + 1));
        }
    }
    if (pid <= 0) {
        return std::nullopt;
    }
    // Reached when the exe link is unreadable, as it is for kernel threads, or yields no usable
    // last component. The kernel shortens comm, so this name can be shorter than the executable's.
    auto comm = readSmallFile(pidPath(pid, "comm"), 64);
    if (!comm) {
        return std::nullopt;
    }
    while (!comm->empty() && comm->back() == '\n') {
        comm->pop_back();
    }
    return comm;
}

}  // namespace vek

namespace vek {

std::optional<std::int32_t> ProcProcessTable::sessionID(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    auto text = readSmallFile(pidPath(pid, "stat"), kMaxStatBytes);
    auto fields = text ? parseStat(*text) : std::nullopt;
    // A zombie still has a stat line with its session number, but is reported as having none,
    // which also keeps it out of sessionMembers.
    if (!fields || fields->state == 'Z' || fields->state == 'X') {
        return std::nullopt;
    }
    return fields->session;
}

std::vector<std::int32_t> ProcProcessTable::sessionMembers(std::int32_t session) {
    std::vector<std::int32_t> members;
    // Kernel threads report session 0, so 0 must not be taken as a session to collect.
    if (session <= 0) {
        return members;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(procRoot_.c_str()), ::closedir);
    if (!directory) {
        return members;
    }
    while (dirent* entry = ::readdir(directory.get())) {
        std::int32_t pid = 0;
        std::string_view name(entry->d_name);
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names that are entirely a positive number are processes; "self" and "stat" fail to
        // parse and are skipped.
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0) {
            continue;
        }
        // A process that exited after being listed gives an empty optional, which never equals
        // `session`, so it drops out. The result is no atomic snapshot: processes may start or
        // exit during the walk.
        if (sessionID(pid) == session) {
            members.push_back(pid);
        }
    }
    return members;
}

}  // namespace vek
