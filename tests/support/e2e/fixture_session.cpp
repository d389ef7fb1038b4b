/*
 * Drives a fixture application from tests through JSON requests sent by a stdio client. Opening a
 * session starts the application and stores the handle that later snapshot requests carry, so open
 * comes before the other methods, which also dereference app. Snapshots are polled until a wanted
 * element appears, while widget events come directly from the application object.
 */
#include "e2e/fixture_session.h"

#include <stdexcept>

#include "e2e/wait_for.h"

namespace vek::e2e {

using Json = nlohmann::json;

Json resultOf(const std::optional<Json>& reply) {
    if (!reply) {
        throw std::runtime_error("no reply");
    }
    if (!reply->contains("result")) {
        throw std::runtime_error("error reply: " + reply->dump());
    }
    return (*reply)["result"];
}

Json errorOf(const std::optional<Json>& reply) {
    if (!reply || !reply->contains("error")) {
        throw std::runtime_error("expected an error reply: " + (reply ? reply->dump() : std::string("none")));
    }
    return (*reply)["error"];
}

std::optional<Json> elementWithId(const Json& state, const std::string& id) {
    // Indexing a const Json does not add a missing key, so `state` must have elements and those
    // visited must have an identifier.
    for (const auto& element : state["elements"]) {
        if (element["identifier"] == id) {
            return element;
        }
    }
    return std::nullopt;
}

void FixtureSession::open(FixtureOptions options) {
    // The new application is constructed before the assignment destroys the old one, so both exist
    // for a moment.
    app = std::make_unique<FixtureApp>(std::move(options));
    std::optional<Json> selected = waitForValue(
        [&]() -> std::optional<Json> {
            auto reply = client.request("getApp", {{"selector", std::to_string(app->pid())}});
            if (reply && reply->contains("result")) {
                return (*reply)["result"];
            }
            return std::nullopt;
        },
        kSettle, Milliseconds(100));
    // On failure this returns from open before the empty optional is read, and handle keeps its
    // former value.
    ASSERT_TRUE(selected);
    handle = (*selected)["appHandle"].get<std::string>();
}

Json FixtureSession::stateParams() const {
    return {{"appHandle", handle}, {"windowId", app->mainWindow()}, {"maxElements", 2000}, {"maxDepth", 60}};
}

Json FixtureSession::stateWith(const std::string& id) {
    Json state;
    waitFor(
        [&] {
            state = resultOf(client.request("getState", stateParams()));
            return elementWithId(state, id).has_value();
        },
        kSettle, Milliseconds(100));
    return state;
}

std::optional<FixtureApp::Event> FixtureSession::event(const std::string& name, const std::string& id) {
    return app->waitForEvent([&](const FixtureApp::Event& e) { return e["event"] == name && e["id"] == id; },
                             kSettle);
}

}  // namespace vek::e2e
