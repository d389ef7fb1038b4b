// The helper's one X connection and its event pump on a real X server: every subscriber sees every
// event, an event read while another thread waited for a reply is still handed on, root event masks of
// independent users add up, and a running helper holds exactly one connection to the display.
#include "platform/linux/x11_display.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <xcb/res.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

bool isPropertyNotifyOn(const xcb_generic_event_t& event, xcb_window_t window) {
    return (event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
           reinterpret_cast<const xcb_property_notify_event_t&>(event).window == window;
}

std::uint32_t rootEventMask(X11Connection& x) {
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), x.root()), nullptr));
    return attributes ? attributes->your_event_mask : 0xFFFFFFFFu;
}

TEST(X11Display, EverySubscriberSeesEveryEventAndServerTimeAnswers) {
    X11Display display;
    auto x = display.connection();
    ASSERT_TRUE(x);
    std::atomic<int> first = 0;
    std::atomic<int> second = 0;
    auto one = display.subscribe(
        [&](const xcb_generic_event_t& e) { first += isPropertyNotifyOn(e, x->ownWindow()); });
    auto two = display.subscribe(
        [&](const xcb_generic_event_t& e) { second += isPropertyNotifyOn(e, x->ownWindow()); });

    auto before = display.serverTime();
    auto after = display.serverTime();
    ASSERT_TRUE(before && after);
    EXPECT_LE(*before, *after);
    EXPECT_TRUE(waitFor([&] { return first >= 2 && second >= 2; }, 10s));
}

TEST(X11Display, AnEventReadDuringAnotherThreadsReplyWaitIsStillHandedOn) {
    X11Display display;
    auto x = display.connection();
    ASSERT_TRUE(x);
    std::atomic<int> seen = 0;
    auto subscription = display.subscribe(
        [&](const xcb_generic_event_t& e) { seen += isPropertyNotifyOn(e, x->ownWindow()); });
    constexpr int kRounds = 50;
    for (int i = 0; i < kRounds; ++i) {
        // The notification comes before the reply on the socket, so the reply wait reads it first.
        xcb_change_property(x->get(), XCB_PROP_MODE_APPEND, x->ownWindow(), x->atoms().timestampProbe,
                            XCB_ATOM_INTEGER, 32, 0, nullptr);
        XcbReply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
        ASSERT_TRUE(focus);
    }
    EXPECT_TRUE(waitFor([&] { return seen == kRounds; }, 10s)) << seen << " of " << kRounds;
}

TEST(X11Display, RootEventMasksOfIndependentUsersAddUp) {
    X11Display display;
    auto x = display.connection();
    ASSERT_TRUE(x);
    EXPECT_EQ(rootEventMask(*x), 0u);
    {
        auto structure = display.selectRootEvents(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        {
            auto properties = display.selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
            EXPECT_EQ(rootEventMask(*x), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        }
        EXPECT_EQ(rootEventMask(*x), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    }
    EXPECT_EQ(rootEventMask(*x), 0u);
}

// The shared helper started by the stdio client; the testbed's own process namespace holds no other.
std::optional<std::int32_t> helperPID() {
    std::optional<std::int32_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline(4096, '\0');
        if (FILE* file = std::fopen(("/proc/" + name + "/cmdline").c_str(), "rb")) {
            cmdline.resize(std::fread(cmdline.data(), 1, cmdline.size(), file));
            std::fclose(file);
        }
        if (cmdline.find(std::string("--serve\0", 8)) != std::string::npos) {
            found = std::stoi(name);
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    return found;
}

// How many X clients the server attributes to `pid` (X-Resource client ids).
int clientsOf(X11Connection& x, std::int32_t pid) {
    xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(x.get(), xcb_res_query_client_ids(x.get(), 1, &all), nullptr));
    int count = 0;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); reply && ids.rem > 0;
         xcb_res_client_id_value_next(&ids)) {
        if (xcb_res_client_id_value_value_length(ids.data) >= 1 &&
            static_cast<std::int32_t>(*xcb_res_client_id_value_value(ids.data)) == pid) {
            ++count;
        }
    }
    return count;
}

TEST(X11Display, ARunningHelperHoldsOneConnectionToTheDisplay) {
    FixtureApp app(FixtureOptions{});
    StdioClient client;
    // Window list, running applications (WM_CLASS through the workspace) and input all touch the display.
    ASSERT_TRUE(client.request("listApps"));
    auto pid = helperPID();
    ASSERT_TRUE(pid);
    X11Display oracle;
    auto x = oracle.connection();
    ASSERT_TRUE(x && x->hasResourceExtension());
    EXPECT_EQ(clientsOf(*x, *pid), 1);
}

}  // namespace
}  // namespace vek::e2e
