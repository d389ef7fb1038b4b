#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_table.h"

namespace vek::testing {

// What the other fake services learn about a pid's life, so each can forget what belonged to it.
struct FakeProcessObserver {
    std::function<void(std::int32_t)> started;
    std::function<void(std::int32_t)> exited;
    std::function<void(std::int32_t)> reused;  // after `exited`, before `started` of the new process
};

// The processes of the fake desktop. Start times are fresh and strictly increasing, so a reused pid
// always gets another one.
//
// Thread-safe; observers are called without the lock, in the order they subscribed.
class FakeProcessTable final : public ProcessTable {
public:
    ProcessStartTime addProcess(std::int32_t pid, std::string name, std::string executablePath);
    // The process ends: no start time, terminated; the other services drop its windows and objects.
    void exitProcess(std::int32_t pid);
    // The pid now names a new process (the old one exited); returns the new start time.
    ProcessStartTime reusePid(std::int32_t pid, std::string name, std::string executablePath);
    // The process exists but cannot be inspected (its start time is unreadable).
    void setProcessInspectable(std::int32_t pid, bool inspectable);
    void setExecutablePath(std::int32_t pid, std::optional<std::string> path);

    void subscribe(FakeProcessObserver observer);
    bool isRunning(std::int32_t pid) const;
    std::optional<std::string> processName(std::int32_t pid) const;
    // The path the process was started from, whatever setExecutablePath scripted since.
    std::optional<std::string> startedExecutable(std::int32_t pid) const;

    std::optional<ProcessStartTime> startTime(std::int32_t pid) override;
    std::optional<std::string> executablePath(std::int32_t pid) override;
    bool isTerminated(std::int32_t pid) override;

private:
    struct Process {
        std::string name;
        std::string executablePath;
        std::optional<std::string> executablePathOverride;
        bool pathOverridden = false;
        ProcessStartTime started;
        bool inspectable = true;
    };

    ProcessStartTime nextStartTime();
    std::vector<FakeProcessObserver> observers() const;

    mutable std::mutex lock_;
    std::map<std::int32_t, Process> processes_;
    std::uint64_t clockSeconds_ = 1'700'000'000;
    std::uint64_t clockMicroseconds_ = 0;
    std::vector<FakeProcessObserver> observers_;
};

}  // namespace vek::testing
