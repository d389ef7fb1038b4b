#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/stdio_client.h"

namespace vek::e2e {

// An installed desktop application started as a user starts it (its own command line, no accessibility
// switches), observed and driven through build/vek-native the way a controlling program does. Heavy
// applications start slowly on a loaded machine: every wait is for a condition, with generous bounds.
class RealApplication {
public:
    using Json = nlohmann::json;
    static constexpr Milliseconds kStartup{120000};
    static constexpr Milliseconds kSettle{30000};

    // `command` is started in a session of its own. The application is the running application that
    // listApps reports with the started pid, or else the first one `matches` accepts (for launchers that
    // hand over to another process), once it shows a window.
    RealApplication(StdioClient& client, std::vector<std::string> command,
                    std::function<bool(const Json& application)> matches = {});
    // The installed application `desktopID` started as an agent starts it: getApp, then launchApp (which
    // gives it what its toolkit needs to expose its tree), ready once it shows a window. It is stopped
    // (SIGTERM, then SIGKILL) when this goes.
    static std::unique_ptr<RealApplication> launch(StdioClient& client, const std::string& desktopID);
    ~RealApplication();
    RealApplication(const RealApplication&) = delete;
    RealApplication& operator=(const RealApplication&) = delete;

    const std::string& handle() const { return handle_; }
    std::int64_t pid() const { return pid_; }

    // The reply to a request on this application (its appHandle added), or a thrown error when none came.
    Json request(const std::string& method, Json params = Json::object(),
                 Milliseconds timeout = Milliseconds(60000));
    // The result of such a request; a failed test assertion and a thrown error when it failed.
    Json result(const std::string& method, Json params = Json::object(),
                Milliseconds timeout = Milliseconds(60000));

    // getState with limits that hold a whole ordinary window, plus `extra`.
    Json state(Json extra = Json::object());
    // getState again until `condition` holds on a snapshot; the last snapshot either way.
    Json stateUntil(const std::function<bool(const Json& state)>& condition, Json extra = Json::object(),
                    Milliseconds timeout = kSettle);

    // getState again until the element `find` picks is there with the same bounds in two snapshots in a
    // row: toolkits lay a window out again after they first show it, and a point read off the first
    // layout can miss. The last snapshot either way.
    Json stateWithSettled(const std::function<std::optional<Json>(const Json& state)>& find,
                          Json extra = Json::object());
    // getState again until the element `find` picks has the text value `text`; the last snapshot, with a
    // failed expectation (and the tree) when it never did.
    Json stateWithValue(const std::function<std::optional<Json>(const Json& state)>& find,
                        const std::string& text, Json extra = Json::object());
    // A screenshot of the window `windowId`, expected to be a PNG of the size of the bounds it reports;
    // the screenshot's result.
    Json screenshot(std::uint32_t windowId);

    // paste of `text` with limits that hold a whole ordinary window (the application's handle added by
    // request and result).
    static Json pasteParams(const std::string& text);
    // The value of `element` when it is text; "<none>" when there is no element or no text value, so a
    // failed comparison shows which.
    static std::string valueText(const std::optional<Json>& element);
    // The first element of `state` with `role` whose title (or description) contains `title`.
    static std::optional<Json> element(const Json& state, const std::string& role,
                                       const std::string& title = "");
    // Window-local coordinates of the centre of `element`, in the window of `state` that holds it.
    static std::optional<std::pair<double, double>> centreInWindow(const Json& state, const Json& element,
                                                                   std::uint32_t* windowId = nullptr);

private:
    explicit RealApplication(StdioClient& client) : client_(client) {}

    StdioClient& client_;
    std::unique_ptr<ChildProcess> process_;
    std::string handle_;
    std::int64_t pid_ = 0;
};

// A test of one real application, started by `command` as a user starts it, and a stdio client whose
// requests may take a minute (heavy applications answer slowly on a loaded machine).
class RealApplicationTest : public ::testing::Test {
protected:
    using Json = RealApplication::Json;

    explicit RealApplicationTest(std::vector<std::string> command,
                                 std::function<bool(const Json& application)> matches = {})
        : app(client, std::move(command), std::move(matches)) {}

    StdioClient client{{"--timeout-ms", "60000"}};
    RealApplication app;
};

// Writes the desktop entry `<dataHome>/applications/<id>.desktop` (Name `name`, Exec `exec`) and points
// XDG_DATA_HOME at `dataHome`. Call it before the first StdioClient starts: the shared helper inherits
// the environment of the client that starts it.
void installDesktopEntry(const std::filesystem::path& dataHome, const std::string& id,
                         const std::string& name, const std::string& exec);

// The size of a PNG given in Base64, from its header; none when it is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& base64);

}  // namespace vek::e2e
