// Paste, setValue, selectText and performSecondaryAction through build/vek-native, as a controlling program
// sends them, against the fixture application: effects are read from the application's own event lines
// and back through getState, and the clipboard from outside with xclip, also after the helper has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "e2e/fixture_app.h"
#include "e2e/fixture_session.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"
#include "e2e/xclip.h"
#include "runtime_e2e.h"

namespace vek::e2e {
namespace {

using Json = StdioClient::Json;
using namespace runtime;
using namespace std::chrono_literals;

const Json kActionResult = {{"dispatched", true}, {"verified", false}};

class ElementActionsTest : public FixtureSession {
protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> extra) {
        FixtureOptions options;
        options.geometry = "480x420+20+20";
        options.secondWindow = false;
        options.extraArguments = std::move(extra);
        open(std::move(options));
    }

    // The element `id` of a fresh snapshot, and the snapshot's id for requests naming it.
    std::pair<Json, Json> element(const std::string& id) {
        Json state = stateWith(id);
        auto found = elementWithId(state, id);
        if (!found) {
            throw std::runtime_error("no element " + id);
        }
        return {*found, state["snapshotId"]};
    }

    Json target(const std::string& id, Json extra = Json::object()) {
        auto [found, snapshot] = element(id);
        Json params = {{"appHandle", handle}, {"snapshotId", snapshot}, {"elementIndex", found["index"]}};
        params.update(extra);
        return params;
    }

    // Keyboard focus on a widget, by a real click (its own action would not move the focus).
    void focus(const std::string& id) {
        resultOf(client.request("click", target(id, {{"modifiers", {"shift"}}})));
    }

    Json pasteParams(const std::string& text, Json extra = Json::object()) {
        Json params = {{"appHandle", handle},         {"text", text},        {"maxClipboardBytes", 1 << 20},
                       {"pasteReadTimeoutMs", 10000}, {"maxElements", 2000}, {"maxDepth", 60}};
        params.update(extra);
        return params;
    }

    // The user's clipboard before a paste, held by xclip; returns once it reads back.
    std::unique_ptr<ChildProcess> userClipboard(const std::string& data, const std::string& type) {
        auto owner = xclipOwns(data, type);
        EXPECT_TRUE(waitFor([&] { return xclipRead(type) == data; }, kSettle, Milliseconds(20)));
        return owner;
    }
};

TEST_F(ElementActionsTest, PastedTextLandsInTheFocusedFieldAndTheUserKeepsTheirClipboard) {
    auto user = userClipboard("<b>the user's</b>", "text/html");
    focus("name-entry");
    const std::string text = "pasted: Crème brûlée 😀";
    EXPECT_EQ(resultOf(client.request("paste", pasteParams(text))), kActionResult);
    auto pasted = event("pasted", "name-entry");
    ASSERT_TRUE(pasted);
    EXPECT_EQ((*pasted)["text"], text);
    EXPECT_EQ(element("name-entry").first["value"], text);

    // The user's formats are back, without the paste's text or its marker.
    user.reset();
    EXPECT_EQ(xclipRead("text/html"), "<b>the user's</b>");
    auto targets = xclipTargets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "text/html"), targets.end());
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "org.halvorn.vek.clipboard-owner"), targets.end());
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
}

TEST_F(ElementActionsTest, PastedHtmlLandsInTheTextArea) {
    auto user = userClipboard("plain user text", "UTF8_STRING");
    focus("notes-text");
    const std::string html = "<p>first <i>second</i></p>";
    EXPECT_EQ(resultOf(client.request("paste", pasteParams(html, {{"format", "html"}}))), kActionResult);
    auto pasted = event("pasted", "notes-text");
    ASSERT_TRUE(pasted);
    EXPECT_EQ((*pasted)["text"], html);
    EXPECT_EQ(element("notes-text").first["value"], html);
    EXPECT_EQ(xclipRead("UTF8_STRING"), "plain user text");
}

TEST_F(ElementActionsTest, APasteNobodyReadsFailsAfterItsDeadlineAndRestores) {
    auto user = userClipboard("kept", "UTF8_STRING");
    focus("press-button");  // the fixture's Paste reads the clipboard only for a text widget
    auto failure =
        errorOf(client.request("paste", pasteParams("never read", {{"pasteReadTimeoutMs", 1500}})));
    EXPECT_EQ(failure["code"], "PASTE_NOT_CONSUMED");
    EXPECT_TRUE(event("pasted", ""));
    EXPECT_EQ(xclipRead("UTF8_STRING"), "kept");
}

// While a paste waits for its read (the fixture's Paste on a button reads nothing), another program copies:
// the paste fails at once and the other program's contents stay, never overwritten by a restore.
TEST_F(ElementActionsTest, AForeignWriteDuringTheWaitWins) {
    auto user = userClipboard("the user's", "UTF8_STRING");
    focus("press-button");
    Json request = {{"id", "foreign"},
                    {"method", "paste"},
                    {"params", pasteParams("never read", {{"pasteReadTimeoutMs", 120000}})}};
    ASSERT_TRUE(client.sendLine(request.dump()));
    ASSERT_TRUE(event("pasted", ""));  // pressed: the paste waits for a read that never comes
    auto other = xclipOwns("someone else's");
    // Well before the read deadline.
    auto line = client.readLine(Milliseconds(60000));
    ASSERT_TRUE(line);
    Json reply = Json::parse(*line);
    EXPECT_EQ(reply["id"], "foreign");
    EXPECT_EQ(reply["error"],
              Json({{"code", "CLIPBOARD_CHANGED"},
                    {"message", "Clipboard changed before paste; input was not dispatched"}}));
    EXPECT_EQ(xclipRead("UTF8_STRING"), "someone else's");
    auto targets = xclipTargets();
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "org.halvorn.vek.clipboard-owner"), targets.end());
}

// A controlling program killed while its paste waits: the helper's end of the connection restores the
// user's clipboard (the helper keeps serving the fixture's own client meanwhile).
TEST_F(ElementActionsTest, AClientKilledMidPasteLeavesTheUserClipboardRestored) {
    auto user = userClipboard("copied before the paste", "UTF8_STRING");
    focus("press-button");
    StdioClient doomed;
    std::string appHandle =
        resultOf(doomed.request("getApp", {{"selector", std::to_string(app->pid())}}))["appHandle"];
    Json params = pasteParams("never read", {{"pasteReadTimeoutMs", 120000}});
    params["appHandle"] = appHandle;
    ASSERT_TRUE(doomed.sendLine(Json({{"id", "1"}, {"method", "paste"}, {"params", params}}).dump()));
    ASSERT_TRUE(event("pasted", ""));
    ::kill(doomed.process().pid(), SIGKILL);
    EXPECT_TRUE(doomed.process().wait(Milliseconds(10000)));
    EXPECT_TRUE(waitFor([] { return xclipRead("UTF8_STRING") == "copied before the paste"; }, kSettle,
                        Milliseconds(50)));
    auto targets = xclipTargets();
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "org.halvorn.vek.clipboard-owner"), targets.end());
    // The helper still serves the other connection.
    EXPECT_TRUE(client.request("getCapabilities").value_or(Json()).contains("result"));
}

TEST_F(ElementActionsTest, AnApplicationWithoutAPasteCommandIsRefusedBeforeAnythingIsPressed) {
    start({"--no-paste"});
    auto user = userClipboard("kept", "UTF8_STRING");
    auto failure = errorOf(client.request("paste", pasteParams("never pasted")));
    EXPECT_EQ(failure,
              Json({{"code", "UNSUPPORTED"}, {"message", "No standard Paste command is available"}}));
    EXPECT_EQ(xclipRead("UTF8_STRING"), "kept");
}

// After a paste the helper owns the restored clipboard; when it stops serving (its last client left, or
// SIGTERM) the process stays only as the clipboard's owner, and a new helper can start meanwhile.
TEST_F(ElementActionsTest, TheRestoredClipboardOutlivesTheHelper) {
    struct Case {
        std::string how;
        int status;
    };
    // The fixture's own client would keep the helper serving: only this test's clients may end it.
    client.finish();
    for (const Case& c : {Case{"last client left", 0}, Case{"SIGTERM", 143}}) {
        SCOPED_TRACE(c.how);
        StdioClient session;
        auto user = userClipboard("copied before the paste (" + c.how + ")", "UTF8_STRING");
        std::string appHandle =
            resultOf(session.request("getApp", {{"selector", std::to_string(app->pid())}}))["appHandle"];
        Json stateRequest = stateParams();
        stateRequest["appHandle"] = appHandle;
        Json state = resultOf(session.request("getState", stateRequest));
        auto entry = elementWithId(state, "name-entry");
        ASSERT_TRUE(entry);
        resultOf(session.request("click", {{"appHandle", appHandle},
                                           {"snapshotId", state["snapshotId"]},
                                           {"elementIndex", (*entry)["index"]},
                                           {"modifiers", {"shift"}}}));
        Json params = pasteParams("pasted");
        params["appHandle"] = appHandle;
        EXPECT_EQ(resultOf(session.request("paste", params)), kActionResult);
        user.reset();  // xclip gave the clipboard up when the helper restored it

        const std::string directory = defaultDirectory();
        const std::string key = desktopKey(vekNativePath());
        auto record = readyRecord(directory, key);
        ASSERT_TRUE(record);
        const pid_t helper = (*record)["pid"].get<pid_t>();
        if (c.how == "SIGTERM") {
            ::kill(helper, SIGTERM);
        } else {
            EXPECT_EQ(session.finish(), 0);
        }
        ASSERT_TRUE(waitFor([&] { return !exists(directory + "/" + key + ".ready"); }, kSettle));
        session.finish();  // after SIGTERM too, so the helper is handed to this test to reap
        EXPECT_TRUE(processRuns(helper));
        EXPECT_EQ(xclipRead("UTF8_STRING"), "copied before the paste (" + c.how + ")");

        // A new helper serves while the old process keeps the clipboard.
        StdioClient next;
        EXPECT_TRUE(next.request("getCapabilities").value_or(Json()).contains("result"));
        auto nextRecord = readyRecord(directory, key);
        ASSERT_TRUE(nextRecord);
        EXPECT_NE((*nextRecord)["pid"], helper);
        EXPECT_EQ(next.finish(), 0);

        // Another program takes the clipboard: the keeper has nothing left to keep and exits.
        auto other = xclipOwns("someone else's");
        EXPECT_EQ(reap(helper, 20000ms), c.status);
        EXPECT_EQ(xclipRead("UTF8_STRING"), "someone else's");
    }
}

TEST_F(ElementActionsTest, SetValueWritesTextFieldsTextAreasAndSliders) {
    struct Case {
        std::string id;
        std::string value;
        std::string event;
        Json reported;  // what the application's event says
        Json snapshot;  // the element's value in a fresh snapshot
    };
    const std::vector<Case> cases = {
        {"name-entry", "Set by value ✓", "changed", "Set by value ✓", "Set by value ✓"},
        {"notes-text", "line one\nline two", "changed", "line one\nline two", "line one\nline two"},
        {"volume-slider", "73", "value", 73.0, "73"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(resultOf(client.request("setValue", target(c.id, {{"value", c.value}}))), kActionResult);
        auto seen = app->waitForEvent(
            [&](const FixtureApp::Event& e) {
                return e["event"] == c.event && e["id"] == c.id &&
                       e[c.event == "value" ? "value" : "text"] == c.reported;
            },
            kSettle);
        EXPECT_TRUE(seen);
        EXPECT_EQ(element(c.id).first["value"], c.snapshot);
    }
    // A control without a value to write: the platform's refusal, with its number.
    auto failure = errorOf(client.request("setValue", target("press-button", {{"value", "x"}})));
    EXPECT_EQ(failure["code"], "NATIVE_ERROR");
    EXPECT_EQ(failure["message"], "Accessibility set AXValue failed with error -25205");
}

TEST_F(ElementActionsTest, SelectTextFindsTheTextByItsContextAndPlacesTheSelection) {
    const std::string value = "😀 alpha beta alpha gamma";  // the emoji is two UTF-16 units
    resultOf(client.request("setValue", target("name-entry", {{"value", value}})));
    ASSERT_TRUE(waitFor([&] { return element("name-entry").first["value"] == value; }, kSettle));

    struct Case {
        Json params;
        Json range;         // the selection a fresh snapshot shows; null for a failure
        std::string error;  // the failure's code
    };
    const std::vector<Case> cases = {
        {{{"text", "alpha"}, {"suffix", " gamma"}}, {14, 5}, ""},
        {{{"text", "alpha"}, {"prefix", "😀 "}}, {3, 5}, ""},
        {{{"text", "alpha"}, {"prefix", "beta "}, {"selectionType", "cursor_before"}}, {14, 0}, ""},
        {{{"text", "alpha"}, {"prefix", "beta "}, {"selectionType", "cursor_after"}}, {19, 0}, ""},
        {{{"text", "beta"}, {"selectionType", "text"}}, {9, 4}, ""},
        {{{"text", "alpha"}}, nullptr, "AMBIGUOUS_TEXT"},
        {{{"text", "Alpha"}}, nullptr, "TEXT_NOT_FOUND"},
        {{{"text", "alpha"}, {"prefix", "gamma "}}, nullptr, "TEXT_NOT_FOUND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto reply = client.request("selectText", target("name-entry", c.params));
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(reply)["code"], c.error);
            continue;
        }
        EXPECT_EQ(resultOf(reply), kActionResult);
        EXPECT_EQ(element("name-entry").first["selectedRange"], c.range);
    }
    // A control without text.
    auto failure = errorOf(client.request("selectText", target("press-button", {{"text", "Press"}})));
    EXPECT_EQ(failure, Json({{"code", "UNSUPPORTED"},
                             {"message", "This control does not expose writable text selection"}}));
}

TEST_F(ElementActionsTest, SecondaryActionsByShortNameAndTheirFailures) {
    for (const std::string name : {"press", "AXPress", "AX Press", "PRESS"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            resultOf(client.request("performSecondaryAction", target("press-button", {{"action", name}}))),
            kActionResult);
        EXPECT_TRUE(event("clicked", "press-button"));
    }
    EXPECT_EQ(
        resultOf(client.request("performSecondaryAction", target("feature-check", {{"action", "press"}}))),
        kActionResult);
    EXPECT_TRUE(event("toggled", "feature-check"));

    auto missing =
        errorOf(client.request("performSecondaryAction", target("press-button", {{"action", "explode"}})));
    EXPECT_EQ(
        missing,
        Json({{"code", "NATIVE_ERROR"},
              {"message", "Action is missing or ambiguous; read details=true and use its complete name"}}));

    // The window raises through the window manager: a foreground plan, answered with what was in front.
    auto raised =
        resultOf(client.request("performSecondaryAction", target("main-window", {{"action", "raise"}})));
    EXPECT_TRUE(raised.contains("foreground")) << raised.dump();
}

}  // namespace
}  // namespace vek::e2e
