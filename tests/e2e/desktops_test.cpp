// One user, two desktops side by side in one mount and PID namespace (as an agent's headless desktop runs
// beside the user's own session): every client is served by a helper bound to its own desktop, and helpers
// of different desktops run at once without blocking each other.
#include <cstdlib>

#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "runtime_e2e.h"

namespace vek::e2e::runtime {
namespace {

// A second desktop made by scripts/testbed without namespaces of its own, so it shares this test's
// runtime directory. It lives until the object is destroyed.
class SecondDesktop {
public:
    SecondDesktop() {
        ChildOptions options;
        options.arguments = {testbedPath(), "sh", "-c",
                             "printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$DBUS_SESSION_BUS_ADDRESS\" "
                             "\"$XDG_RUNTIME_DIR\"; exec cat >/dev/null"};
        // Any value other than the namespace stage's own skips that stage.
        options.environment = {{"VEK_TESTBED_INSIDE", "shared"}};
        desktop_ = std::make_unique<ChildProcess>(std::move(options));
        for (std::string* value : {&display, &sessionBus, &runtimeDirectory}) {
            std::optional<std::string> line = desktop_->readLine(60000ms);
            if (!line) {
                throw std::runtime_error("the second desktop did not start");
            }
            *value = *line;
        }
    }
    ~SecondDesktop() { end(); }

    // Stops the desktop's X server, bus and window manager; true once the testbed has ended.
    bool end() {
        desktop_->closeStdin();
        return desktop_->wait(20000ms).has_value();
    }

    std::string display;
    std::string sessionBus;
    std::string runtimeDirectory;

private:
    std::unique_ptr<ChildProcess> desktop_;
};

// Points this process's environment, which the programs it starts inherit, at another desktop.
class DesktopEnvironment {
public:
    DesktopEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (auto [name, value] : values) {
            const char* previous = std::getenv(name);
            saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
            if (value != nullptr) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~DesktopEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

FixtureOptions singleWindow(std::string title) {
    FixtureOptions options;
    options.title = std::move(title);
    options.secondWindow = false;
    return options;
}

std::vector<pid_t> listedPids(StdioClient& client) {
    std::optional<Json> reply = client.request("listApps");
    std::vector<pid_t> pids;
    if (reply && (*reply)["result"].is_array()) {
        for (const Json& application : (*reply)["result"]) {
            pids.push_back(application["pid"].get<pid_t>());
        }
    }
    return pids;
}

bool lists(StdioClient& client, pid_t pid) {
    std::vector<pid_t> pids = listedPids(client);
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::vector<Json> readyRecords(const std::string& directory) {
    std::vector<Json> records;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        if (entry.path().extension() == ".ready") {
            Json record = Json::parse(readFile(entry.path().string()), nullptr, false);
            if (record.is_object()) {
                records.push_back(record);
            }
        }
    }
    return records;
}

using Desktops = IsolatedRuntimeTest;

TEST_F(Desktops, EachClientIsServedByAHelperOfItsOwnDesktop) {
    FixtureApp first(singleWindow("Vek Desktop A"));
    StdioClient onFirst;
    ASSERT_TRUE(waitFor([&] { return lists(onFirst, first.pid()); }, 20000ms));
    pid_t firstHelper =
        readyRecord(directory, desktopKey(vekNativePath())).value_or(Json())["pid"].get<pid_t>();

    SecondDesktop desktop;
    ASSERT_NE(desktop.display, std::getenv("DISPLAY"));
    {
        DesktopEnvironment second({{"DISPLAY", desktop.display.c_str()},
                                   {"DBUS_SESSION_BUS_ADDRESS", desktop.sessionBus.c_str()},
                                   {"XDG_RUNTIME_DIR", desktop.runtimeDirectory.c_str()},
                                   {"AT_SPI_BUS_ADDRESS", nullptr}});
        FixtureApp other(singleWindow("Vek Desktop B"));
        StdioClient onSecond;
        ASSERT_TRUE(waitFor([&] { return lists(onSecond, other.pid()); }, 20000ms));
        EXPECT_FALSE(lists(onSecond, first.pid()));
        EXPECT_FALSE(lists(onFirst, other.pid()));

        // Both helpers serve at once, each under its own key.
        std::vector<Json> records = readyRecords(directory);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_NE(records[0]["runtimeKey"], records[1]["runtimeKey"]);
        for (const Json& record : records) {
            EXPECT_TRUE(processRuns(record["pid"].get<pid_t>())) << record.dump();
        }
        EXPECT_TRUE(readyRecord(directory, desktopKey(vekNativePath())));
        EXPECT_EQ(onSecond.finish(), 0);
    }

    // The first desktop's client and helper were never disturbed.
    EXPECT_TRUE(lists(onFirst, first.pid()));
    EXPECT_EQ(readyRecord(directory, desktopKey(vekNativePath())).value_or(Json())["pid"], firstHelper);
    EXPECT_EQ(onFirst.finish(), 0);
}

TEST_F(Desktops, AHelperWhoseDisplayWentAwayStopsInsteadOfServingAnother) {
    SecondDesktop desktop;
    DesktopEnvironment second({{"DISPLAY", desktop.display.c_str()},
                               {"DBUS_SESSION_BUS_ADDRESS", desktop.sessionBus.c_str()},
                               {"XDG_RUNTIME_DIR", desktop.runtimeDirectory.c_str()},
                               {"AT_SPI_BUS_ADDRESS", nullptr}});
    StdioClient client({}, true);
    std::optional<Json> capabilities = client.request("getCapabilities");
    ASSERT_TRUE(capabilities);
    EXPECT_EQ((*capabilities)["result"]["sessionLocked"], false) << capabilities->dump();
    pid_t helper = readyRecord(directory, desktopKey(vekNativePath())).value_or(Json())["pid"].get<pid_t>();
    ASSERT_GT(helper, 0);

    ASSERT_TRUE(desktop.end());
    EXPECT_TRUE(waitFor([&] { return !processRuns(helper); }, 20000ms));
    // The client learns that its helper is gone instead of being answered about some other screen.
    std::optional<Json> after = client.request("getCapabilities", Json::object(), 10000ms);
    EXPECT_FALSE(after && after->contains("result")) << after->dump();
    EXPECT_EQ(client.finish(), 1);
}

TEST_F(Desktops, ClientsWithoutAUsableDisplayGetHelpersOfTheirOwn) {
    StdioClient onDesktop;
    ASSERT_TRUE(onDesktop.request("getCapabilities"));
    pid_t desktopHelper =
        readyRecord(directory, desktopKey(vekNativePath())).value_or(Json())["pid"].get<pid_t>();

    // Unset, and a string that names no display: each a stable identity of its own, served for what
    // needs no display, and never by the helper bound to this desktop.
    for (const char* display : {static_cast<const char*>(nullptr), ":"}) {
        DesktopEnvironment none({{"DISPLAY", display}});
        StdioClient client;
        std::optional<Json> capabilities = client.request("getCapabilities");
        ASSERT_TRUE(capabilities);
        EXPECT_TRUE((*capabilities)["result"]["sessionLocked"].is_null()) << capabilities->dump();
        EXPECT_EQ((*capabilities)["result"]["permissions"]["screenRecording"], false);
        std::optional<Json> record = readyRecord(directory, desktopKey(vekNativePath()));
        ASSERT_TRUE(record) << (display ? display : "unset");
        EXPECT_NE((*record)["pid"], desktopHelper);
        EXPECT_EQ(client.finish(), 0);
    }
    EXPECT_EQ(onDesktop.finish(), 0);
}

}  // namespace
}  // namespace vek::e2e::runtime
