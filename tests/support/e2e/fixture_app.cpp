/*
 * Runs the fixture application as a child process, writes commands to its standard input and reads
 * its events from standard output. Events read are kept in events_, each with a flag at the same
 * index in claimed_, and a wait searches the kept ones before it reads more. The constructor and
 * command() wait the same way, so other events that arrive meanwhile stay available to later
 * waits.
 */
#include "e2e/fixture_app.h"

#include <chrono>
#include <stdexcept>

#include "e2e/e2e_paths.h"

namespace vek::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative: once the deadline has passed, a read with zero time still picks up a line that
// is already there.
Milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    return left < Milliseconds(0) ? Milliseconds(0) : left;
}

}  // namespace

FixtureApp::FixtureApp(FixtureOptions options, Milliseconds readyTimeout) {
    ChildOptions child;
    child.arguments = {fixtureAppPath(), "--events",       "--control",        "--title",
                       options.title,    "--second-title", options.secondTitle};
    if (options.geometry)
        child.arguments.insert(child.arguments.end(), {"--geometry", *options.geometry});
    if (options.secondGeometry) {
        child.arguments.insert(child.arguments.end(), {"--second-geometry", *options.secondGeometry});
    }
    if (!options.secondWindow)
        child.arguments.push_back("--no-second-window");
    child.arguments.insert(child.arguments.end(), options.extraArguments.begin(),
                           options.extraArguments.end());
    process_ = std::make_unique<ChildProcess>(std::move(child));

    auto ready = waitForEvent("ready", readyTimeout);
    if (!ready) {
        // Throwing here still destroys process_, which stops the child if it is running.
        throw std::runtime_error(process_->outputEnded()
                                     ? "the fixture application exited before it was ready"
                                     : "the fixture application was not ready in time");
    }
    mainWindow_ = (*ready)["windows"]["main"].get<std::uint32_t>();
    if ((*ready)["windows"].contains("second"))
        secondWindow_ = (*ready)["windows"]["second"].get<std::uint32_t>();
}

bool FixtureApp::readEvent(Milliseconds timeout) {
    auto line = process_->readLine(timeout);
    if (!line)
        return false;
    // Only the fixture writes to this pipe, one JSON object a line; anything else is a broken fixture.
    events_.push_back(Event::parse(*line));
    // Grows together with events_. A line that does not parse throws before either has grown, so
    // the indexes stay matched.
    claimed_.push_back(false);
    return true;
}

std::optional<FixtureApp::Event> FixtureApp::waitForEvent(const std::function<bool(const Event&)>& matches,
                                                          Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Carries on across reads, so `matches` sees an unclaimed event only once per wait.
    std::size_t checked = 0;
    while (true) {
        for (; checked < events_.size(); ++checked) {
            if (!claimed_[checked] && matches(events_[checked])) {
                claimed_[checked] = true;
                return events_[checked];
            }
        }
        if (process_->outputEnded() || !readEvent(remaining(deadline))) {
            if (checked < events_.size())
                continue;
            return std::nullopt;
        }
    }
}

std::optional<FixtureApp::Event> FixtureApp::waitForEvent(std::string_view name, Milliseconds timeout) {
    return waitForEvent([name](const Event& event) { return event.value("event", "") == name; }, timeout);
}

void FixtureApp::command(std::string_view line, Milliseconds timeout) {
    if (!process_->writeLine(line))
        throw std::runtime_error("the fixture application no longer reads commands");
    // The answer names only the verb: "resize 300 200" is cut at index 6 to "resize", while "quit"
    // has no space and is taken whole.
    std::string verb(line.substr(0, line.find(' ')));
    auto answer = waitForEvent(
        [&](const Event& event) {
            auto name = event.value("event", "");
            return (name == "done" || name == "error") && event.value("command", "") == verb;
        },
        timeout);
    if (!answer)
        throw std::runtime_error("the fixture application did not confirm '" + std::string(line) + "'");
    if ((*answer)["event"] == "error") {
        throw std::runtime_error("the fixture application refused '" + std::string(line) +
                                 "': " + answer->value("message", ""));
    }
}

std::optional<int> FixtureApp::quit(Milliseconds timeout) {
    // The result of the write is ignored, because a child that has already ended still has an exit
    // status for wait() to return.
    process_->writeLine("quit");
    process_->closeStdin();
    return process_->wait(timeout);
}

}  // namespace vek::e2e
