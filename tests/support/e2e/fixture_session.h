#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"

namespace vek::e2e {

// The result of a reply that must succeed; throws when none came or it is an error.
nlohmann::json resultOf(const std::optional<nlohmann::json>& reply);
// The error of a reply that must fail; throws when none came or it succeeded.
nlohmann::json errorOf(const std::optional<nlohmann::json>& reply);
// The element record of `state` whose identifier is `id`.
std::optional<nlohmann::json> elementWithId(const nlohmann::json& state, const std::string& id);

// A test on the fixture application through build/vek-native: the application, a stdio client and the
// application's handle. Each test's own options start the application (open), so a test may also start it
// again with other switches.
class FixtureSession : public ::testing::Test {
protected:
    using Json = StdioClient::Json;
    static constexpr Milliseconds kSettle{15000};

    // Starts the application with `options` (replacing one already running) and waits until getApp
    // selects it by its pid, which happens once the window manager and the bus have seen it.
    void open(FixtureOptions options);

    // getState of the main window with limits that hold the whole fixture.
    Json stateParams() const;
    // A snapshot of the main window in which the element `id` is present.
    Json stateWith(const std::string& id);
    // The earliest event `name` of the widget `id` not yet waited for.
    std::optional<FixtureApp::Event> event(const std::string& name, const std::string& id);

    StdioClient client;
    std::unique_ptr<FixtureApp> app;
    std::string handle;
};

}  // namespace vek::e2e
