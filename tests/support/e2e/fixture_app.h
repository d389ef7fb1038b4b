#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/child_process.h"

namespace vek::e2e {

struct FixtureOptions {
    std::string title = "Vek Fixture";
    std::string secondTitle = "Vek Fixture Second";
    std::optional<std::string> geometry;  // "WxH" or "WxH+X+Y" (frame position)
    std::optional<std::string> secondGeometry;
    bool secondWindow = true;
    std::vector<std::string> extraArguments;
};

// The project's GTK3 fixture application (tests/fixtures/vek_fixture_app.c), started with its event
// output and command input on pipes. Construction waits until every window is mapped. Used from one
// thread; the destructor stops the application.
class FixtureApp {
public:
    using Event = nlohmann::json;

    // Throws std::runtime_error when the application does not become ready within `readyTimeout`.
    explicit FixtureApp(FixtureOptions options = {}, Milliseconds readyTimeout = Milliseconds(15000));

    pid_t pid() const { return process_->pid(); }
    std::uint32_t mainWindow() const { return mainWindow_; }
    std::optional<std::uint32_t> secondWindow() const { return secondWindow_; }

    // Sends one command line (see the fixture's header: move, resize, title, close, dialog, choose, quit) and
    // waits for the application to confirm it; throws std::runtime_error on an error or a timeout.
    void command(std::string_view line, Milliseconds timeout = Milliseconds(5000));

    // The earliest event that satisfies `matches` and was not returned by an earlier wait, or none
    // after `timeout`. An event that happened before the wait counts: a command's effects are often
    // reported before the command's own confirmation.
    std::optional<Event> waitForEvent(const std::function<bool(const Event&)>& matches, Milliseconds timeout);
    std::optional<Event> waitForEvent(std::string_view name, Milliseconds timeout);
    const std::vector<Event>& events() const { return events_; }

    // Asks the application to quit and returns its exit status (or none when it did not end in time).
    std::optional<int> quit(Milliseconds timeout = Milliseconds(5000));
    ChildProcess& process() { return *process_; }

private:
    bool readEvent(Milliseconds timeout);

    std::unique_ptr<ChildProcess> process_;
    std::vector<Event> events_;
    std::vector<bool> claimed_;  // per event: already returned by a wait
    std::uint32_t mainWindow_ = 0;
    std::optional<std::uint32_t> secondWindow_;
};

}  // namespace vek::e2e
