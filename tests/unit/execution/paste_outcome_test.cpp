/*
 * Runs a typeText request that the worker answers with a paste plan, and follows the clipboard
 * through it: the plan's text replaces the user's content, the paste is dispatched, and the user's
 * content comes back. The onPaste hook plays the target application and calls beforeDispatch
 * before anything else. One test lets the application read, the other drops the client before any
 * read, and both finish by comparing the pasteboard with what it held at the start.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <string>

#include "execution_harness/coordinator_harness.h"
#include "fake_desktop/fake_pasteboard.h"
#include "input/clipboard_paste.h"
#include "worker/driver_outcome.h"
#include "worker/paste_plan.h"

namespace vek {
namespace {

using testing::FakePasteboard;
using testing::Helper;

PasteboardBytes bytes(std::string_view text) {
    return PasteboardBytes(text.begin(), text.end());
}

const FakePasteboard::PasteboardContents kUser = {{{std::string(pasteboardtype::kString), bytes("user")}}};

// A connection whose worker plans every request as a paste of "pasted" with a one-second read deadline.
class PasteOutcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pasteboard.foreignWrite(kUser);
        helper.clipboard = std::make_shared<ClipboardPaste>(pasteboard);
        HelperConfiguration configuration;
        configuration.shutdownGraceSeconds = 0.5;
        // Well above the plan's one-second read deadline, so the request's own deadline does not
        // end the paste first.
        configuration.timeoutSeconds = 10;
        connection = helper.connect(configuration, [](const std::string&, const RequestParameters&) {
            auto plan = std::make_shared<PastePlan>();
            plan->text = "pasted";
            plan->format = "text";
            plan->maxBytes = 1024;
            plan->readTimeout = 1;
            return DriverOutcome::paste(std::move(plan));
        });
    }

    // Declared before helper so that it outlives it, since helper holds the ClipboardPaste built
    // on this pasteboard.
    FakePasteboard pasteboard;
    Helper helper;
    std::shared_ptr<testing::ConnectionRecord> connection;
};

TEST_F(PasteOutcomeTest, ChecksOnTheMainThreadDispatchesAndRestores) {
    std::promise<PasteboardBytes> read;
    connection->worker->setOnPaste([&](const PastePlan&, const std::function<void()>& beforeDispatch) {
        beforeDispatch();
        // The application reads on its own time; the provider answers on the main thread.
        asio::post(helper.loop.executor(), [&] {
            // A missing string turns into "none", so the promise is set either way and the
            // comparison fails instead of waiting forever.
            read.set_value(pasteboard.readAsApplication(pasteboardtype::kString).value_or(bytes("none")));
        });
    });
    connection->client->sendLine(R"({"id":"1","method":"typeText","params":{"text":"x"}})");
    EXPECT_EQ(connection->client->readLine(), R"({"id":"1","result":{"dispatched":true,"verified":false}})");
    EXPECT_EQ(read.get_future().get(), bytes("pasted"));
    EXPECT_EQ(pasteboard.pasteboardContents(), kUser);
}

TEST_F(PasteOutcomeTest, ADisconnectMidPasteRestoresTheClipboardBeforeTheConnectionCloses) {
    std::promise<void> dispatched;
    connection->worker->setOnPaste([&](const PastePlan&, const std::function<void()>& beforeDispatch) {
        beforeDispatch();
        dispatched.set_value();  // and the application never reads
    });
    connection->client->sendLine(R"({"id":"1","method":"typeText","params":{"text":"x"}})");
    // Closing the socket earlier could cancel the request before the paste begins, with nothing to
    // restore.
    dispatched.get_future().get();
    connection->client->closeSocket();
    // Waiting for the close first is what checks the order: the restore must already be done by
    // then.
    ASSERT_TRUE(connection->waitClosed());
    EXPECT_EQ(pasteboard.pasteboardContents(), kUser);
}

}  // namespace
}  // namespace vek
