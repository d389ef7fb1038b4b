// The coordinator's side of a screenshot: the worker's capture plan is captured through the process's
// WindowCapture and handed back to the worker; the stages travel as diagnostic lines ahead of the reply;
// a busy capture is refused before the request queues.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/window_capture.h"
#include "execution_harness/coordinator_harness.h"
#include "worker/driver_outcome.h"

namespace vek {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Helper;

// Holds every system capture until the test delivers it.
struct HeldCaptures {
    // The starter appends while the test thread counts and delivers, so each access to pending
    // takes this lock.
    std::mutex lock;
    std::vector<WindowCapture::Completion> pending;

    WindowCapture::Starter starter() {
        return [this](CaptureRequest request, WindowCapture::Completion completion) {
            // This mark becomes the "capture-image.begin" stage the first test expects. It is made
            // before the completion is stored, so a test that sees the count rise knows the stage
            // was already marked.
            request.mark("capture-image.begin");
            std::lock_guard guard(lock);
            pending.push_back(std::move(completion));
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return pending.size();
    }
    void deliver(std::size_t index, CaptureResult result) {
        WindowCapture::Completion completion;
        {
            std::lock_guard guard(lock);
            // The completion is copied and its entry stays, so indexes remain stable: the second
            // capture is at 1 even after 0 was delivered.
            completion = pending.at(index);
        }
        // Called after the lock is released, so whatever the completion sets off may enter the
        // starter without a deadlock.
        completion(std::move(result));
    }
};

std::string screenshot(const std::string& id) {
    return R"({"id":")" + id + R"(","method":"screenshot","params":{"appHandle":"a","windowId":7}})";
}

HelperConfiguration configuration() {
    HelperConfiguration configuration;
    configuration.shutdownGraceSeconds = 0.2;
    configuration.axTimeoutSeconds = 0.2f;
    // Both operation timeouts are far longer than the tests need, so a held capture ends by
    // delivery or a cancel line and not by its deadline.
    configuration.timeoutSeconds = 10;
    configuration.screenshotTimeoutSeconds = 10;
    return configuration;
}

class CaptureOutcomeTest : public ::testing::Test {
protected:
    CaptureOutcomeTest() {
        auto services = std::make_shared<ExecutionServices>();
        // One WindowCapture serves every connection of this helper, which is why a capture held by
        // one connection makes another's busy.
        services->capture = capture;
        services->requireCaptureAvailable = [capture = capture] { capture->requireAvailable(); };
        helper.services = services;
    }

    std::shared_ptr<testing::ConnectionRecord> connect() {
        return helper.connect(configuration(), [](const std::string& method, const RequestParameters&) {
            if (method != "screenshot") {
                return DriverOutcome::result(JSONValue("ran"));
            }
            // A screenshot yields a plan instead of a result. Window 7 is what the reply later
            // reports, so it shows that the target survived the trip through the capture.
            WindowInfo window;
            window.windowID = 7;
            return DriverOutcome::capture(
                std::make_shared<const CaptureTarget>(CaptureTarget{"a", ProcessIdentity{1, 2, 3}, window}));
        });
    }

    // The next line that is not a diagnostic record; the stages of the records before it are collected.
    static nlohmann::json replyAfterStages(Client& client, std::vector<std::string>& stages) {
        while (auto line = client.readLine(10s)) {
            auto value = nlohmann::json::parse(*line);
            // contains() comes first because operator[] on a non-const JSON object would insert a
            // null "type" into the reply.
            if (value.contains("type") && value["type"] == "diagnostic") {
                stages.push_back(value["stage"]);
                continue;
            }
            return value;
        }
        // Reached when no further line arrives in time. The failure is not fatal, so the caller
        // goes on with a null value.
        ADD_FAILURE() << "no reply";
        return {};
    }

    // The starter given to capture points into held, so held must be declared first and is
    // destroyed last.
    HeldCaptures held;
    std::shared_ptr<WindowCapture> capture = std::make_shared<WindowCapture>(held.starter());
    Helper helper;
};

bool eventually(const std::function<bool()>& condition) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    return condition();
}

TEST_F(CaptureOutcomeTest, CapturedImageGoesBackToTheWorkerAndStagesPrecedeTheReply) {
    auto connection = connect();
    connection->client->sendLine(screenshot("s1"));
    // deliver() reads with at(), which throws when the capture has not reached the starter yet, so
    // the wait must come first.
    ASSERT_TRUE(eventually([&] { return held.count() == 1; }));
    held.deliver(0, CapturedPNG{{1, 2}, 640, 480});

    std::vector<std::string> stages;
    nlohmann::json reply = replyAfterStages(*connection->client, stages);
    EXPECT_EQ(reply["id"], "s1");
    EXPECT_EQ(reply["result"]["window"], 7);
    EXPECT_EQ(reply["result"]["pixelWidth"], 640);
    // Comparing the whole list fixes the order as well as the content. Collection stops at the
    // reply, so a stage sent after it would not appear here.
    EXPECT_EQ(stages,
              (std::vector<std::string>{"helper.received", "worker.begin", "worker.end",
                                        "capture-image.begin", "postflight.begin", "response.encode.begin",
                                        "response.encode.end", "response.write.begin"}));
}

TEST_F(CaptureOutcomeTest, CancelledCaptureIsAnsweredAtOnceAndTheNextIsBusyUntilTheLateFrame) {
    auto connection = connect();
    Client& client = *connection->client;
    client.sendLine(screenshot("s1"));
    ASSERT_TRUE(eventually([&] { return held.count() == 1; }));
    client.sendLine(R"({"type":"cancel","id":"s1"})");
    std::vector<std::string> stages;
    nlohmann::json cancelled = replyAfterStages(client, stages);
    EXPECT_EQ(cancelled["id"], "s1");
    EXPECT_EQ(cancelled["error"]["code"], "NATIVE_CANCELLED");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "capture.cancelled"), stages.end());

    // Another connection: busy at once, and its other operations still run.
    auto other = connect();
    other->client->sendLine(screenshot("s2"));
    stages.clear();
    nlohmann::json busy = replyAfterStages(*other->client, stages);
    // s1 has been answered, but its system capture is still outstanding and keeps the slot. s2 is
    // refused without reaching the starter, so the count stays at 1.
    EXPECT_EQ(busy["error"]["code"], "CAPTURE_BUSY");
    other->client->sendLine(R"({"id":"l","method":"listApps","params":{}})");
    EXPECT_EQ(replyAfterStages(*other->client, stages)["result"], "ran");

    held.deliver(0, CapturedPNG{{1}, 1, 1});  // the late frame: dropped, the slot freed
    other->client->sendLine(screenshot("s3"));
    // A count of 2 means s3 reached the starter, which it can do only once the late frame has
    // freed the slot.
    ASSERT_TRUE(eventually([&] { return held.count() == 2; }));
    held.deliver(1, CapturedPNG{{1}, 3, 3});
    // Width 3 belongs to this delivery; the late frame had width 1, so a mix-up of the two would
    // show.
    EXPECT_EQ(replyAfterStages(*other->client, stages)["result"]["pixelWidth"], 3);
}

}  // namespace
}  // namespace vek
