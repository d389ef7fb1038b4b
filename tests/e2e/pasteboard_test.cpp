// The X11 clipboard backend on the real desktop, with xclip as the other program: reading what another
// program holds (INCR included), publishing lazily (INCR included), the change count, a whole paste with
// the user's clipboard restored as xclip sees it, and keeping the contents once the helper is gone.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/stand_in_clipboard_manager.h"
#include "e2e/wait_for.h"
#include "e2e/xclip.h"
#include "failure_of.h"
#include "input/clipboard_paste.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_pasteboard.h"
#include "protocol/native_failure.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

PasteboardBytes bytes(std::string_view text) {
    return PasteboardBytes(text.begin(), text.end());
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

class PasteboardTest : public ::testing::Test {
protected:
    // Waits until the clipboard's owner changed from what the count says now.
    bool waitForChange(std::int64_t from) {
        return waitFor([&] { return pasteboard.changeCount() != from; }, 10s);
    }
    // xclip takes the clipboard; returns once its contents read back (a late notice of an earlier owner
    // leaving must not pass for the change).
    std::unique_ptr<ChildProcess> owned(const std::string& data, const std::string& target = "UTF8_STRING") {
        auto owner = xclipOwns(data, target);
        bool readable = waitFor([&] { return pasteboard.data(0, target) == bytes(data); }, 10s, 20ms);
        EXPECT_TRUE(readable) << "xclip did not take the clipboard";
        return owner;
    }

    X11Display display;
    X11Pasteboard pasteboard{display};
};

TEST_F(PasteboardTest, ReadsWhatAnotherProgramHoldsIncludingIncrementalTransfers) {
    EXPECT_EQ(pasteboard.itemTypes(), std::nullopt);
    std::int64_t before = pasteboard.changeCount();
    auto owner = owned("hello from xclip");
    EXPECT_NE(pasteboard.changeCount(), before);
    auto types = pasteboard.itemTypes();
    ASSERT_TRUE(types);
    ASSERT_EQ(types->size(), 1u);
    EXPECT_EQ((*types)[0], std::vector<std::string>{"UTF8_STRING"});
    EXPECT_EQ(pasteboard.data(0, "UTF8_STRING"), bytes("hello from xclip"));

    // Several megabytes come in chunks.
    std::string big(3 << 20, 'b');
    for (std::size_t i = 0; i < big.size(); i += 4096) {
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    }
    auto bigOwner = owned(big);
}

TEST_F(PasteboardTest, PublishesLazilyWithAliasesAndServesLargeDataInChunks) {
    std::string text(5 << 20, 'x');
    text.replace(0, 7, "caf\xC3\xA9 \xE2\x82\xAC");
    auto provider = std::make_shared<PasteDataProvider>(bytes(text), std::string(pasteboardtype::kString));
    auto item = pasteboard.makeItem();
    ASSERT_TRUE(item->setDataProvider(provider, {std::string(pasteboardtype::kString)}));
    ASSERT_TRUE(item->setData(ClipboardPaste::ownerType, bytes("marker")));
    pasteboard.clearContents();
    std::vector<std::unique_ptr<PasteboardItem>> items;
    items.push_back(std::move(item));
    ASSERT_TRUE(pasteboard.writeItems(std::move(items)));
    std::int64_t published = pasteboard.changeCount();

    auto names = xclipTargets();
    for (const char* name : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                             "org.halvorn.vek.clipboard-owner"}) {
        EXPECT_TRUE(contains(names, name)) << name;
    }
    EXPECT_EQ(provider->delivery(), PasteDataProvider::Delivery::pending);
    EXPECT_EQ(xclipRead("UTF8_STRING"), text);
    EXPECT_EQ(provider->delivery(), PasteDataProvider::Delivery::supplied);
    // Once supplied, the data is kept for later readers; Latin-1 for the legacy target.
    EXPECT_EQ(xclipRead("STRING").value_or("").substr(0, 6), "caf\xE9 ?");
    EXPECT_EQ(xclipRead("org.halvorn.vek.clipboard-owner"), "marker");
    EXPECT_EQ(pasteboard.data(0, std::string(ClipboardPaste::ownerType)), bytes("marker"));
    // Our own reads and writes leave the count where the last write put it.
    EXPECT_EQ(pasteboard.changeCount(), published);

    // Another program takes the clipboard: counted, and our contents are gone.
    auto owner = xclipOwns("theirs");
    ASSERT_TRUE(waitForChange(published));
    EXPECT_TRUE(waitFor([&] { return !pasteboard.ownsContents(); }, 10s));
    EXPECT_EQ(pasteboard.data(0, "UTF8_STRING"), bytes("theirs"));
}

// One paste through `clipboard` on the real clipboard; `whileWaiting` plays the application that reads it.
std::optional<NativeFailure> pasteThrough(ClipboardPaste& clipboard, const std::string& text,
                                          std::function<void()> whileWaiting) {
    asio::io_context io;
    std::exception_ptr error;
    std::thread application;
    ClipboardPaste::Operation operation = [&](ClipboardPaste::Check check) -> asio::awaitable<void> {
        check();
        application = std::thread(whileWaiting);
        co_return;
    };
    asio::co_spawn(io,
                   clipboard.perform(
                       text, "text", 64 << 20, 10, [] {}, operation),
                   [&](std::exception_ptr thrown) { error = thrown; });
    io.run();
    if (application.joinable()) {
        application.join();
    }
    return failureIn(error);
}

class ClipboardPasteOnX11 : public PasteboardTest {
protected:
    std::optional<NativeFailure> paste(const std::string& text, std::function<void()> whileWaiting) {
        return pasteThrough(clipboard, text, std::move(whileWaiting));
    }

    ClipboardPaste clipboard{pasteboard};
};

TEST_F(ClipboardPasteOnX11, TheApplicationGetsThePasteAndTheUserKeepsTheirClipboard) {
    auto user = owned("<b>user's</b>", "text/html");
    std::optional<std::string> read;
    EXPECT_EQ(paste("pasted text", [&] { read = xclipRead("UTF8_STRING"); }), std::nullopt);
    EXPECT_EQ(read, "pasted text");
    // The user's contents and formats are back, now served by us.
    EXPECT_EQ(xclipRead("text/html"), "<b>user's</b>");
    auto targets = xclipTargets();
    EXPECT_TRUE(contains(targets, "text/html"));
    EXPECT_FALSE(contains(targets, "org.halvorn.vek.clipboard-owner"));
    EXPECT_FALSE(contains(targets, "UTF8_STRING"));
}

TEST_F(ClipboardPasteOnX11, AForeignWriteDuringTheWaitWins) {
    auto user = owned("user");
    std::unique_ptr<ChildProcess> foreign;
    auto failure = paste("pasted", [&] { foreign = xclipOwns("foreign"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "CLIPBOARD_CHANGED");
    EXPECT_EQ(xclipRead("UTF8_STRING"), "foreign");
}

TEST_F(ClipboardPasteOnX11, TheRestoredClipboardIsKeptUntilAnotherProgramTakesIt) {
    auto user = owned("user");
    EXPECT_EQ(paste("pasted", [] { xclipRead("UTF8_STRING"); }), std::nullopt);
    user.reset();  // the program that copied it is gone; the clipboard is ours now
    ASSERT_TRUE(pasteboard.ownsContents());
    std::thread keeping([&] { pasteboard.keepContents(std::chrono::seconds(60)); });
    EXPECT_EQ(xclipRead("UTF8_STRING"), "user");
    auto next = xclipOwns("next");
    keeping.join();  // returns once the selection was taken
    EXPECT_EQ(xclipRead("UTF8_STRING"), "next");
}

// A clipboard manager runs when the helper stops: the contents go to it through SAVE_TARGETS, and the
// keeper returns as soon as it answered instead of staying the owner.
TEST_F(ClipboardPasteOnX11, TheRestoredClipboardGoesToARunningClipboardManager) {
    auto user = owned("user's, saved by the manager");
    EXPECT_EQ(paste("pasted", [] { xclipRead("UTF8_STRING"); }), std::nullopt);
    user.reset();
    ASSERT_TRUE(pasteboard.ownsContents());
    StandInClipboardManager manager;
    const auto started = std::chrono::steady_clock::now();
    pasteboard.keepContents(std::chrono::seconds(600));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));  // not the cap
    EXPECT_TRUE(manager.saved());
    EXPECT_EQ(xclipRead("UTF8_STRING"), "user's, saved by the manager");  // now served by the manager
}

// Holds the display's event thread at the next event while armed: the clipboard's owner notices then
// queue up behind it, as they do on a loaded machine, while requests and replies still flow.
class EventStall {
public:
    explicit EventStall(X11Display& display)
        : subscription_(display.subscribe([this](const xcb_generic_event_t&) {
              std::unique_lock guard(lock_);
              changed_.wait(guard, [&] { return !armed_; });
          })) {}
    ~EventStall() { release(); }
    void arm() {
        std::lock_guard guard(lock_);
        armed_ = true;
    }
    void release() {
        std::lock_guard guard(lock_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    X11Subscription subscription_;
};

// The stall's handler runs before the pasteboard's (handlers run in the order they subscribed).
class StalledEventsTest : public ::testing::Test {
protected:
    // A failed assertion may leave the stall armed; the pasteboard's end waits for the event thread.
    void TearDown() override {
        stall.release();
        if (releasing.joinable()) {
            releasing.join();
        }
    }
    // "first" owns the clipboard and the pasteboard has seen it; then it gives way to `second` while the
    // event thread is held, so both notices are still queued when this returns. `releasing` lets the
    // thread go 300 ms later.
    void queueSecondOwner(std::unique_ptr<ChildProcess>& second) {
        auto first = xclipOwns("first");
        ASSERT_TRUE(waitFor([&] { return pasteboard.data(0, "UTF8_STRING") == bytes("first"); }, 10s, 20ms));
        pasteboard.changeCount();
        stall.arm();
        first.reset();
        second = xclipOwns("second");
        ASSERT_TRUE(waitFor([&] { return xclipRead("UTF8_STRING") == "second"; }, 10s, 20ms));
        releasing = std::thread([this] {
            std::this_thread::sleep_for(300ms);
            stall.release();
        });
    }
    // The clipboard's owner as the server sees it now, asked on a connection of the test's own, so the
    // answer does not depend on the held event thread or on the owner answering.
    xcb_window_t owner() {
        xcb_connection_t* c = oracle.get();
        const char name[] = "CLIPBOARD";
        auto interned = readReply(c, xcb_intern_atom_reply, xcb_intern_atom(c, 0, sizeof name - 1, name));
        xcb_atom_t selection = interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
        auto reply = readReply(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection));
        return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    }

    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> oracle{xcb_connect(nullptr, nullptr),
                                                                          xcb_disconnect};
    X11Display display;
    EventStall stall{display};
    X11Pasteboard pasteboard{display};
    ClipboardPaste clipboard{pasteboard};
    std::thread releasing;
};

// The previous owner's exit and the new owner's arrival are both still queued when the paste starts: the
// paste must count them as the one state it found, not as a change after it looked.
TEST_F(StalledEventsTest, APasteRightAfterAnotherProgramTookTheClipboardGoesThrough) {
    std::unique_ptr<ChildProcess> second;
    ASSERT_NO_FATAL_FAILURE(queueSecondOwner(second));
    std::optional<std::string> read;
    auto failure = pasteThrough(clipboard, "pasted", [&] { read = xclipRead("UTF8_STRING"); });
    releasing.join();
    EXPECT_EQ(failure, std::nullopt) << failure->code() << ": " << failure->what();
    EXPECT_EQ(read, "pasted");
    EXPECT_EQ(xclipRead("UTF8_STRING"), "second");
}

// Once the count has seen a state, asking again gives the same number until the clipboard changes.
TEST_F(StalledEventsTest, TheCountHoldsStillOnceItSawTheNewOwner) {
    std::unique_ptr<ChildProcess> second;
    ASSERT_NO_FATAL_FAILURE(queueSecondOwner(second));
    std::int64_t seen = pasteboard.changeCount();
    releasing.join();
    EXPECT_EQ(pasteboard.data(0, "UTF8_STRING"), bytes("second"));  // every queued notice handled by now
    EXPECT_EQ(pasteboard.changeCount(), seen);
}

// Contents another program has taken are not handed on at exit, even while its notice is still queued.
TEST_F(StalledEventsTest, KeepingAtExitLeavesAClipboardAnotherProgramTook) {
    auto user = xclipOwns("user");
    ASSERT_TRUE(waitFor([&] { return pasteboard.data(0, "UTF8_STRING") == bytes("user"); }, 10s, 20ms));
    ASSERT_EQ(pasteThrough(clipboard, "pasted", [] { xclipRead("UTF8_STRING"); }), std::nullopt);
    ASSERT_TRUE(pasteboard.ownsContents());
    xcb_window_t ours = owner();
    stall.arm();
    auto next = xclipOwns("next");
    // Asked before xclip took over, the read would go to us, held.
    ASSERT_TRUE(waitFor([&] { return owner() != ours; }, 10s));
    ASSERT_EQ(xclipRead("UTF8_STRING"), "next");
    auto started = std::chrono::steady_clock::now();
    pasteboard.keepContents(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    stall.release();
    EXPECT_FALSE(pasteboard.ownsContents());
    EXPECT_EQ(xclipRead("UTF8_STRING"), "next");
}

}  // namespace
}  // namespace vek::e2e
