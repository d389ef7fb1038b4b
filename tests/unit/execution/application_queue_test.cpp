// The catalog, the application search, getApp's installed-application resolution and the launch run on
// the services' application queue, never on the main loop: other connections are served meanwhile, and a
// cancel line or a deadline answers the request at once, while the abandoned step winds down by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "execution_harness/coordinator_harness.h"
#include "worker/application_authorization.h"
#include "worker/application_discovery.h"
#include "worker/driver_outcome.h"

namespace vek {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::Helper;

std::string request(const std::string& id, const std::string& method, const std::string& params) {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}";
}
std::string errorLine(const std::string& id, const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("},"id":")" + id + "\"}";
}

// Which application step blocks, and how: until the gate opens, ignoring cancellation ("stuck", so an
// answer that arrives proves the request did not wait for it), or noticing it like the real steps do.
enum class Blocking { catalog, search, resolver, launch };

struct Steps {
    Gate gate;
    bool ignoresCancellation = true;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    void block(const CancellationLatch& latch) {
        started.fetch_add(1);
        struct Ended {
            std::atomic<int>& count;
            ~Ended() { count.fetch_add(1); }
        } done{ended};
        if (ignoresCancellation) {
            gate.wait();
        } else {
            gate.wait(&latch);
        }
    }

    std::shared_ptr<const ExecutionServices> services(Blocking blocking) {
        auto made = std::make_shared<ExecutionServices>();
        made->catalogSnapshot = [this, blocking] {
            if (blocking == Blocking::catalog) {
                CancellationLatch none;
                block(none);
            }
            return std::make_shared<const ApplicationCatalogSnapshot>();
        };
        made->findApps = [this, blocking](const RequestParameters&, const ApplicationCatalogSnapshot*,
                                          const CancellationLatch& latch) {
            if (blocking == Blocking::search) {
                block(latch);
            }
            return JSONValue(JSONValue::Array{});
        };
        made->resolveInstalled = [this, blocking](const RequestParameters&, const ApplicationCatalogSnapshot*,
                                                  const CancellationLatch& latch) {
            if (blocking == Blocking::resolver) {
                block(latch);
            }
            return std::shared_ptr<const InstalledApplication>();
        };
        made->launch = [this, blocking](const InstalledApplication&, const CancellationLatch& latch) {
            if (blocking == Blocking::launch) {
                block(latch);
            }
            return LaunchedProcess{4242, 4242};
        };
        return made;
    }
};

// getApp and findApps answer from the services alone; launchApp plans a launch.
testing::ScriptedWorker::Script worker() {
    return [](const std::string& method, const RequestParameters&) -> DriverOutcome {
        if (method == "launchApp") {
            InstalledApplication application{"/apps/editor.desktop", "/usr/bin/editor", "Editor",
                                             std::nullopt};
            return DriverOutcome::launch(std::make_shared<const ApplicationLaunch>(
                ApplicationLaunch{"app:1", application, JSONValue(JSONValue::Object{})}));
        }
        return DriverOutcome::result(JSONValue(JSONValue::Object{{"method", JSONValue(method)}}));
    };
}

struct Case {
    const char* name;
    Blocking blocking;
    const char* method;
    const char* params;
};

const Case cases[] = {
    {"search", Blocking::search, "findApps", R"({"query":"edit","maxAppMatches":5})"},
    {"catalog", Blocking::catalog, "listApps", "{}"},
    {"resolver", Blocking::resolver, "getApp", R"({"selector":"editor"})"},
    {"launch", Blocking::launch, "launchApp", R"({"appHandle":"app:1"})"},
};

HelperConfiguration configuration(double timeoutSeconds = 30) {
    HelperConfiguration made;
    made.shutdownGraceSeconds = 5;
    made.timeoutSeconds = timeoutSeconds;
    return made;
}

// Waits, within a generous bound, until the step has begun on the queue.
bool startedWithin(const Steps& steps, int count = 1) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (steps.started.load() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return steps.started.load() >= count;
}

TEST(ApplicationQueue, OtherConnectionsAreServedWhileAStepBlocks) {
    for (const Case& tested : cases) {
        SCOPED_TRACE(tested.name);
        Steps steps;
        Helper helper;
        helper.services = steps.services(tested.blocking);
        auto busy = helper.connect(configuration(), worker());
        auto other = helper.connect(configuration(), worker());
        busy->client->sendLine(request("1", tested.method, tested.params));
        ASSERT_TRUE(startedWithin(steps));

        // A blank line needs no native work and no slot: it is answered while the step still blocks.
        other->client->sendLine("");
        auto answer = other->client->readLine();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find("INVALID_REQUEST"), std::string::npos) << *answer;
        EXPECT_EQ(steps.ended.load(), 0);

        steps.gate.open();
        auto finished = busy->client->readLine();
        ASSERT_TRUE(finished);
        EXPECT_NE(finished->find(R"("id":"1")"), std::string::npos) << *finished;
    }
}

TEST(ApplicationQueue, CancelLineAndDeadlineAnswerAtOnceWhileTheStepWindsDown) {
    for (const Case& tested : cases) {
        for (bool byDeadline : {false, true}) {
            SCOPED_TRACE(std::string(tested.name) + (byDeadline ? " deadline" : " cancel line"));
            Steps steps;
            Helper helper;
            helper.services = steps.services(tested.blocking);
            auto connection = helper.connect(configuration(byDeadline ? 0.3 : 30), worker());
            connection->client->sendLine(request("1", tested.method, tested.params));
            ASSERT_TRUE(startedWithin(steps));
            if (!byDeadline) {
                connection->client->sendLine(R"({"type":"cancel","id":"1"})");
            }
            auto answer = connection->client->readLine();
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer,
                      byDeadline ? errorLine("1", "NATIVE_TIMEOUT", "Native operation exceeded its deadline")
                                 : errorLine("1", "NATIVE_CANCELLED", "Native operation cancelled"));
            // The step ignores cancellation and is still blocked: the answer did not wait for it.
            EXPECT_EQ(steps.ended.load(), 0);

            // The queue serves the next request once the abandoned step has ended.
            steps.gate.open();
            connection->client->sendLine(request("2", "listApps", "{}"));
            auto next = connection->client->readLine();
            ASSERT_TRUE(next);
            EXPECT_EQ(*next, R"({"id":"2","result":{"method":"listApps"}})");
        }
    }
}

TEST(ApplicationQueue, ACancelledStepThatNoticesItEndsPromptly) {
    Steps steps;
    steps.ignoresCancellation = false;
    Helper helper;
    helper.services = steps.services(Blocking::search);
    auto connection = helper.connect(configuration(), worker());
    connection->client->sendLine(request("1", "findApps", R"({"query":"edit","maxAppMatches":5})"));
    ASSERT_TRUE(startedWithin(steps));
    connection->client->sendLine(R"({"type":"cancel","id":"1"})");
    auto answer = connection->client->readLine();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, errorLine("1", "NATIVE_CANCELLED", "Native operation cancelled"));
    // The search sees the request's task through the latch check, though the gate never opens.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (steps.ended.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(steps.ended.load(), 1);
}

TEST(ApplicationQueue, AQueuedSearchIsWithdrawnWithoutWaitingForTheRunningOne) {
    Steps steps;
    Helper helper;
    helper.services = steps.services(Blocking::search);
    auto running = helper.connect(configuration(), worker());
    auto queued = helper.connect(configuration(), worker());
    running->client->sendLine(request("1", "findApps", R"({"query":"edit","maxAppMatches":5})"));
    ASSERT_TRUE(startedWithin(steps));
    queued->client->sendLine(request("2", "findApps", R"({"query":"edit","maxAppMatches":5})"));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (helper.waitingCount() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    queued->client->sendLine(R"({"type":"cancel","id":"2"})");
    auto answer = queued->client->readLine();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, errorLine("2", "NATIVE_CANCELLED", "Native operation cancelled"));
    EXPECT_EQ(steps.started.load(), 1);
    steps.gate.open();
    EXPECT_TRUE(running->client->readLine());
}

}  // namespace
}  // namespace vek
