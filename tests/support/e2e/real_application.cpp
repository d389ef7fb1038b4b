/*
 * Starts real desktop applications and talks to them through a shared stdio client. An application
 * is either a child process matched against listApps or an installed entry launched through getApp
 * and launchApp; both ways end with a handle, a pid and at least one listed window. Requests then
 * pass through request, which adds the handle, and result, which turns error replies into test
 * failures. The snapshot helpers poll getState on top of these, and static helpers pick elements,
 * compute points and read PNG sizes from the replies.
 */
#include "e2e/real_application.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>

#include "e2e/wait_for.h"

namespace vek::e2e {

namespace {

// JSON null and other non-string values count as no match, so records without a title can be
// searched; an empty `part` matches any string.
bool contains(const RealApplication::Json& value, const std::string& part) {
    return value.is_string() && value.get<std::string>().find(part) != std::string::npos;
}

}  // namespace

RealApplication::RealApplication(StdioClient& client, std::vector<std::string> command,
                                 std::function<bool(const Json& application)> matches)
    : client_(client) {
    ChildOptions options;
    options.arguments = std::move(command);
    options.pipeStdin = false;
    options.captureStdout = false;
    options.captureStderr = true;  // toolkit chatter stays out of the test's log
    process_ = std::make_unique<ChildProcess>(std::move(options));
    const std::int64_t started = process_->pid();
    // Each attempt starts again from listApps, because the pid, the handle and the windows may
    // turn up at different times. Any step that is not ready yet returns false and leaves the rest
    // to the next attempt.
    bool ready = waitFor(
        [&] {
            auto apps = client_.request("listApps");
            if (!apps || !apps->contains("result")) {
                return false;
            }
            std::optional<std::int64_t> found;
            for (const Json& app : (*apps)["result"]) {
                // An entry without a pid reads as 0, which cannot equal the pid of a started
                // process.
                if (app.value("pid", std::int64_t(0)) == started) {
                    found = started;
                }
            }
            // The started pid takes precedence: `matches` is consulted only when that pid is not
            // in the list, and its first hit wins.
            if (!found && matches) {
                for (const Json& app : (*apps)["result"]) {
                    if (matches(app)) {
                        found = app["pid"].get<std::int64_t>();
                        break;
                    }
                }
            }
            if (!found) {
                return false;
            }
            auto selected = client_.request("getApp", {{"selector", std::to_string(*found)}});
            if (!selected || !selected->contains("result")) {
                return false;
            }
            std::string handle = (*selected)["result"]["appHandle"];
            auto windows = client_.request("listWindows", {{"appHandle", handle}});
            if (!windows || !windows->contains("result") || (*windows)["result"].empty()) {
                return false;
            }
            // Stored only now that a window is listed, so a failed attempt leaves no half-found
            // application behind.
            handle_ = handle;
            pid_ = *found;
            return true;
        },
        kStartup, Milliseconds(250));
    if (!ready) {
        throw std::runtime_error("the application " + process_->capturedStderr().substr(0, 2000) +
                                 " showed no window in time");
    }
}

std::unique_ptr<RealApplication> RealApplication::launch(StdioClient& client, const std::string& desktopID) {
    // The constructor used here is private, out of reach of std::make_unique. It leaves process_
    // null, which is how the destructor knows that it has to stop the application itself.
    std::unique_ptr<RealApplication> application(new RealApplication(client));
    auto selected = client.request("getApp", {{"selector", desktopID}});
    if (!selected || !selected->contains("result")) {
        throw std::runtime_error("getApp " + desktopID + ": " + (selected ? selected->dump() : "no reply"));
    }
    std::string handle = (*selected)["result"]["appHandle"];
    auto launched = client.request("launchApp", {{"appHandle", handle}}, kStartup);
    if (!launched || !launched->contains("result")) {
        throw std::runtime_error("launchApp " + desktopID + ": " +
                                 (launched ? launched->dump() : "no reply"));
    }
    // Set before the wait for a window: if that wait fails, the throw destroys `application`, and
    // its destructor needs the pid to stop what was launched.
    application->handle_ = handle;
    application->pid_ = (*launched)["result"]["pid"].get<std::int64_t>();
    bool shown = waitFor(
        [&] {
            auto windows = client.request("listWindows", {{"appHandle", handle}});
            return windows && windows->contains("result") && !(*windows)["result"].empty();
        },
        kStartup, Milliseconds(250));
    if (!shown) {
        throw std::runtime_error(desktopID + " showed no window in time");
    }
    return application;
}

RealApplication::~RealApplication() {
    // pid_ is still 0 when launch throws before launchApp has answered. Passing 0 to kill would
    // signal the test's own process group.
    if (process_ || pid_ <= 0) {
        return;  // a child process of the test ends with its ChildProcess
    }
    auto pid = static_cast<pid_t>(pid_);
    ::kill(pid, SIGTERM);
    // A zombie (its parent, the testbed, reaps it late) has no executable left.
    auto gone = [&] {
        // Signal 0 delivers nothing and just asks whether the pid exists.
        return ::kill(pid, 0) != 0 || !std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe");
    };
    if (!waitFor(gone, Milliseconds(15000))) {
        ::kill(pid, SIGKILL);
    }
}

void installDesktopEntry(const std::filesystem::path& dataHome, const std::string& id,
                         const std::string& name, const std::string& exec) {
    std::filesystem::create_directories(dataHome / "applications");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the environment points to it.
    std::ofstream(dataHome / "applications" / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
}

RealApplication::Json RealApplication::request(const std::string& method, Json params, Milliseconds timeout) {
    // Replaces any appHandle the caller put into `params`.
    params["appHandle"] = handle_;
    auto reply = client_.request(method, std::move(params), timeout);
    if (!reply) {
        throw std::runtime_error(method + " got no reply");
    }
    return *reply;
}

RealApplication::Json RealApplication::result(const std::string& method, Json params, Milliseconds timeout) {
    Json reply = request(method, std::move(params), timeout);
    if (!reply.contains("result")) {
        // Recorded as well as thrown, so the test fails even if a caller catches the exception.
        ADD_FAILURE() << method << ": " << reply.dump();
        throw std::runtime_error(method + " failed: " + reply.dump());
    }
    return reply["result"];
}

RealApplication::Json RealApplication::state(Json extra) {
    Json params = {{"maxElements", 1500}, {"maxDepth", 60}};
    // Keys in `extra` win over the defaults: {"maxElements", 100} replaces 1500 while maxDepth
    // stays 60.
    params.update(extra);
    return result("getState", std::move(params));
}

RealApplication::Json RealApplication::stateUntil(const std::function<bool(const Json&)>& condition,
                                                  Json extra, Milliseconds timeout) {
    Json last;
    waitFor(
        [&] {
            Json params = {{"maxElements", 1500}, {"maxDepth", 60}};
            params.update(extra);
            // Uses request rather than result, since result would record a test failure for an
            // error reply that a later attempt may get past. A missing reply still throws.
            Json reply = request("getState", std::move(params));
            if (!reply.contains("result")) {
                return false;  // a tree that changed while it was read: read it again
            }
            last = reply["result"];
            return condition(last);
        },
        timeout, Milliseconds(200));
    // Null when no attempt brought a result; otherwise the newest snapshot, whether or not it met
    // the condition.
    return last;
}

RealApplication::Json RealApplication::stateWithSettled(
    const std::function<std::optional<Json>(const Json&)>& find, Json extra) {
    Json previous;
    return stateUntil(
        [&](const Json& state) {
            auto found = find(state);
            // `previous` starts as null, so the first sighting never settles. With bounds
            // [0,0,80,20], then [0,30,80,20] twice, the third snapshot is the first to pass. A
            // snapshot without the element resets `previous`, and the count starts again.
            bool settled = found && previous.is_object() && (*found)["bounds"] == previous["bounds"];
            previous = found ? *found : Json();
            return settled;
        },
        std::move(extra));
}

RealApplication::Json RealApplication::stateWithValue(
    const std::function<std::optional<Json>(const Json&)>& find, const std::string& text, Json extra) {
    Json state = stateUntil([&](const Json& s) { return valueText(find(s)) == text; }, std::move(extra));
    // stateUntil does not tell whether it timed out, so the value is checked once more on the
    // snapshot it returned.
    EXPECT_EQ(valueText(find(state)), text) << state["tree"];
    return state;
}

RealApplication::Json RealApplication::screenshot(std::uint32_t windowId) {
    Json shot = result("screenshot", {{"windowId", windowId}});
    auto size = pngSize(shot["data"]);
    EXPECT_TRUE(size) << "the screenshot is not a PNG";
    // EXPECT_TRUE lets the function go on after a failure, so the size needs its own check before
    // it is dereferenced.
    if (size) {
        EXPECT_EQ(size->first, shot["bounds"]["width"].get<std::uint32_t>());
        EXPECT_EQ(size->second, shot["bounds"]["height"].get<std::uint32_t>());
    }
    return shot;
}

RealApplication::Json RealApplication::pasteParams(const std::string& text) {
    return {{"text", text},
            {"maxClipboardBytes", 1 << 20},
            {"pasteReadTimeoutMs", 10000},
            {"maxElements", 2000},
            {"maxDepth", 60}};
}

std::string RealApplication::valueText(const std::optional<Json>& element) {
    if (element && element->contains("value") && element->at("value").is_string()) {
        return element->at("value").get<std::string>();
    }
    return "<none>";
}

std::optional<RealApplication::Json> RealApplication::element(const Json& state, const std::string& role,
                                                              const std::string& title) {
    for (const Json& element : state["elements"]) {
        if (element["role"] != role) {
            continue;
        }
        // An empty `title` accepts the first element with the role, even one whose title is null.
        if (title.empty() || contains(element["title"], title) || contains(element["description"], title)) {
            return element;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<double, double>> RealApplication::centreInWindow(const Json& state,
                                                                         const Json& element,
                                                                         std::uint32_t* windowId) {
    const Json& bounds = element["bounds"];
    if (!bounds.is_array()) {
        return std::nullopt;
    }
    // Element bounds are an array of x, y, width and height in the same coordinates as the window
    // frames. Bounds [110,70,40,20] have their centre at (130,80); in a window at (100,50) that
    // gives the local point (30,30).
    double x = bounds[0].get<double>() + bounds[2].get<double>() / 2;
    double y = bounds[1].get<double>() + bounds[3].get<double>() / 2;
    for (const Json& window : state["windows"]) {
        const Json& frame = window["bounds"];
        double left = frame["x"].get<double>();
        double top = frame["y"].get<double>();
        // The left and top edges belong to the window, the right and bottom ones do not, so a
        // point on the border of two adjoining windows falls in one of them. Where windows
        // overlap, the first listed wins.
        if (x >= left && y >= top && x < left + frame["width"].get<double>() &&
            y < top + frame["height"].get<double>()) {
            if (windowId != nullptr) {
                *windowId = window["windowId"].get<std::uint32_t>();
            }
            return std::pair{x - left, y - top};
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& base64) {
    // The signature (8 bytes) and the IHDR chunk's length, type, width and height: 24 bytes, 32 in Base64.
    if (base64.size() < 32) {
        return std::nullopt;
    }
    unsigned char bytes[24];
    // Four Base64 characters give three bytes, so 32 give 24, and the image data after the header
    // is never decoded. Characters outside the alphabet make the call return -1.
    if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(base64.data()), 32) != 24) {
        return std::nullopt;
    }
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!std::equal(std::begin(signature), std::end(signature), bytes)) {
        return std::nullopt;
    }
    // PNG integers are big-endian: the bytes 00 00 05 00 give 0x500, which is 1280.
    auto word = [&](int at) {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
               (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
    };
    // The width follows the 8-byte signature, the 4-byte length and the 4-byte type, hence offset
    // 16; the height is the next word.
    return std::pair{word(16), word(20)};
}

}  // namespace vek::e2e
