/*
 * Models process lifetimes as a map from pid to record and tells subscribed observers about
 * starts, exits and pid reuse. Each change is made under the lock and announced after its release,
 * so an observer can query the table and sees the new state. Reuse is composed from an exit and an
 * add, with its own notice between them.
 */
#include "fake_desktop/fake_process_table.h"

#include <utility>

namespace vek::testing {

// The caller must hold the lock; taking it here would deadlock addProcess.
ProcessStartTime FakeProcessTable::nextStartTime() {
    clockMicroseconds_ += 250'001;
    // Carries whole seconds out of the microseconds. The fourth call reaches 1'000'004
    // microseconds, which becomes one more second and 4 microseconds.
    clockSeconds_ += clockMicroseconds_ / 1'000'000;
    clockMicroseconds_ %= 1'000'000;
    return ProcessStartTime{clockSeconds_, clockMicroseconds_};
}

std::vector<FakeProcessObserver> FakeProcessTable::observers() const {
    std::lock_guard guard(lock_);
    // Returns a copy, so an observer that subscribes another during a notification does not
    // disturb the loop; the newcomer is first called in a later round.
    return observers_;
}

void FakeProcessTable::subscribe(FakeProcessObserver observer) {
    std::lock_guard guard(lock_);
    observers_.push_back(std::move(observer));
}

ProcessStartTime FakeProcessTable::addProcess(std::int32_t pid, std::string name,
                                              std::string executablePath) {
    Process process;
    {
        std::lock_guard guard(lock_);
        process.name = std::move(name);
        process.executablePath = std::move(executablePath);
        process.started = nextStartTime();
        // An existing record for the pid is overwritten without an exit notice, and its path
        // override and inspectable flag return to their defaults.
        processes_[pid] = process;
    }
    for (const auto& observer : observers()) {
        if (observer.started) {
            observer.started(pid);
        }
    }
    // Read from the local copy, so the result holds even if an observer has already ended the
    // process.
    return process.started;
}

void FakeProcessTable::exitProcess(std::int32_t pid) {
    {
        std::lock_guard guard(lock_);
        // Erasing an unknown pid does nothing, yet observers are still notified.
        processes_.erase(pid);
    }
    for (const auto& observer : observers()) {
        if (observer.exited) {
            observer.exited(pid);
        }
    }
}

ProcessStartTime FakeProcessTable::reusePid(std::int32_t pid, std::string name, std::string executablePath) {
    exitProcess(pid);
    for (const auto& observer : observers()) {
        if (observer.reused) {
            observer.reused(pid);
        }
    }
    return addProcess(pid, std::move(name), std::move(executablePath));
}

void FakeProcessTable::setProcessInspectable(std::int32_t pid, bool inspectable) {
    std::lock_guard guard(lock_);
    // Throws std::out_of_range for a pid that is not in the table, as setExecutablePath does.
    processes_.at(pid).inspectable = inspectable;
}

void FakeProcessTable::setExecutablePath(std::int32_t pid, std::optional<std::string> path) {
    std::lock_guard guard(lock_);
    auto& process = processes_.at(pid);
    // The flag separates "no override" from an override of none, which makes executablePath answer
    // none for a running process.
    process.pathOverridden = true;
    process.executablePathOverride = std::move(path);
}

bool FakeProcessTable::isRunning(std::int32_t pid) const {
    std::lock_guard guard(lock_);
    return processes_.contains(pid);
}

std::optional<std::string> FakeProcessTable::processName(std::int32_t pid) const {
    std::lock_guard guard(lock_);
    auto found = processes_.find(pid);
    return found == processes_.end() ? std::nullopt : std::optional<std::string>(found->second.name);
}

std::optional<std::string> FakeProcessTable::startedExecutable(std::int32_t pid) const {
    std::lock_guard guard(lock_);
    auto found = processes_.find(pid);
    return found == processes_.end() ? std::nullopt
                                     : std::optional<std::string>(found->second.executablePath);
}

std::optional<ProcessStartTime> FakeProcessTable::startTime(std::int32_t pid) {
    std::lock_guard guard(lock_);
    auto found = processes_.find(pid);
    // Being uninspectable hides only the start time; the path and the running state still answer.
    if (found == processes_.end() || !found->second.inspectable) {
        return std::nullopt;
    }
    return found->second.started;
}

std::optional<std::string> FakeProcessTable::executablePath(std::int32_t pid) {
    std::lock_guard guard(lock_);
    auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return std::nullopt;
    }
    if (found->second.pathOverridden) {
        return found->second.executablePathOverride;
    }
    return found->second.executablePath;
}

bool FakeProcessTable::isTerminated(std::int32_t pid) {
    // Takes no lock itself because isRunning does, and the mutex cannot be locked twice by one
    // thread.
    return !isRunning(pid);
}

}  // namespace vek::testing
