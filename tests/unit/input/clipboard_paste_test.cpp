/*
 * Runs ClipboardPaste::perform against a fake pasteboard and checks the failure it reports, the
 * order of its steps and what the clipboard holds afterwards. The fixture's paste() spawns perform
 * on a private io_context and runs it to completion, while the pasteboard hook, the operation and
 * the simulated application read all append to steps. Tests steer a run by setting onCall,
 * beforeCheck, dispatch or cancelled before they call paste(). The failure table sends each row
 * down that same path, and PasteDataProvider is also tested alone against a RecordingSink.
 */
#include "input/clipboard_paste.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek::testing {
namespace {

PasteboardBytes bytes(std::string_view text) {
    return PasteboardBytes(text.begin(), text.end());
}

// kUserClipboard and kForeign copy these strings during static initialisation, which follows the
// order of declaration, so the strings have to stay above them.
const std::string kText(pasteboardtype::kString);
const std::string kHTML(pasteboardtype::kHTML);
const std::string kRTF = "text/rtf";

using Contents = FakePasteboard::PasteboardContents;

// One paste on the fake clipboard, with the pasteboard calls, the operation and the application's reads
// recorded in one timeline.
class ClipboardPasteTest : public ::testing::Test {
public:
    void SetUp() override {
        // The call is recorded before onCall reacts to it. The tests' own foreignWrite and
        // pasteboardContents calls do not show up in steps, so arranging and inspecting the
        // clipboard leaves the timeline alone.
        pasteboard.setPasteboardHook([this](std::string_view call) {
            steps.emplace_back(call);
            if (onCall) {
                onCall(call);
            }
        });
    }

    // Runs perform to its end; the failure it ended with, if any.
    std::optional<NativeFailure> paste(std::string text, std::string format = "text",
                                       std::int64_t maxBytes = 1024, double readTimeout = 0.2) {
        asio::io_context io;
        std::exception_ptr error;
        bool done = false;
        // Capturing the local io by reference works because io.run() below finishes the paste
        // before this function returns.
        ClipboardPaste::Operation operation = [this,
                                               &io](ClipboardPaste::Check check) -> asio::awaitable<void> {
            steps.emplace_back("operation");
            // Runs when the paste is already published but not yet checked, so whatever it changes
            // or throws decides whether the input is dispatched.
            if (beforeCheck) {
                beforeCheck();
            }
            // Throws if the clipboard is no longer the paste's own, so "dispatched" is recorded
            // only after a passed check.
            check();
            steps.emplace_back("dispatched");
            if (dispatch) {
                dispatch(io);
            }
            co_return;
        };
        // perform calls this at points of its own choosing, so a flag that is set in the middle of
        // a run is noticed at the next call.
        auto checkCancellation = [this] {
            if (cancelled) {
                throw NativeFailure::helperCancelled();
            }
        };
        asio::co_spawn(io,
                       clipboard.perform(std::move(text), std::move(format), maxBytes, readTimeout,
                                         checkCancellation, operation),
                       [&](std::exception_ptr thrown) {
                           error = thrown;
                           done = true;
                       });
        io.run();
        // run() also returns when it simply has no work left, so the flag is needed to show that
        // perform really completed.
        EXPECT_TRUE(done);
        // Holds after success and failure alike: perform must not return with a restore still
        // owed.
        EXPECT_FALSE(clipboard.hasPendingRestore());
        return failureIn(error);
    }

    // The target application reads the pasted type a little later, while the paste waits.
    void applicationReads(std::string type = kText) {
        dispatch = [this, type](asio::io_context& io) {
            // Posted and not run inline, so the read happens only once perform is already waiting
            // for it. The expected timeline shows one poll before "read".
            asio::post(io, [this, type] {
                steps.emplace_back("read");
                read = pasteboard.readAsApplication(type);
            });
        };
    }

    // Declared before clipboard, which is constructed from it.
    FakePasteboard pasteboard;
    ClipboardPaste clipboard{pasteboard};
    std::vector<std::string> steps;
    std::function<void(std::string_view)> onCall;
    std::function<void()> beforeCheck;
    std::function<void(asio::io_context&)> dispatch;
    std::optional<PasteboardBytes> read;
    bool cancelled = false;
};

// One item with two types, which is why saving it takes two "data" calls after "itemTypes" in the
// timeline below.
const Contents kUserClipboard = {{{kText, bytes("user text")}, {kRTF, bytes("{\\rtf user}")}}};

TEST_F(ClipboardPasteTest, PublishesLazilyDispatchesAfterTheCheckAndRestoresTheUserClipboard) {
    pasteboard.foreignWrite(kUserClipboard);
    applicationReads();
    EXPECT_EQ(paste("pasted"), std::nullopt);
    EXPECT_EQ(read, bytes("pasted"));
    EXPECT_EQ(pasteboard.pasteboardContents(), kUserClipboard);
    // The expected list pins every pasteboard call, so an added or dropped check in perform shows
    // up here. The ownership test appears as the pair "changeCount", "data".
    std::vector<std::string> expected = {
        // count A, the snapshot, the item
        "changeCount", "itemTypes", "data", "data", "makeItem",
        // unchanged since the snapshot; publication and count C
        "changeCount", "clearContents", "writeItems", "changeCount",
        // still ours after publication, and again right before dispatch
        "changeCount", "data", "operation", "changeCount", "data", "dispatched",
        // the wait sees the read, the restore
        "changeCount", "data", "read", "changeCount", "data", "changeCount", "data", "makeItem",
        "clearContents", "writeItems"};
    EXPECT_EQ(steps, expected);
}

TEST_F(ClipboardPasteTest, HtmlIsPublishedUnderTheHtmlTypeWithTheOwnerMarker) {
    std::optional<Contents> published;
    // Taken inside the operation, after publication and before the application reads, so the
    // promised HTML has not been supplied yet.
    beforeCheck = [&] { published = pasteboard.pasteboardContents(); };
    applicationReads(kHTML);
    EXPECT_EQ(paste("<b>x</b>", "html"), std::nullopt);
    EXPECT_EQ(read, bytes("<b>x</b>"));
    ASSERT_TRUE(published);
    ASSERT_EQ(published->size(), 1u);
    ASSERT_EQ((*published)[0].size(), 1u);  // only the marker is eager
    EXPECT_EQ((*published)[0][0].first, ClipboardPaste::ownerType);
    EXPECT_EQ((*published)[0][0].second.size(), 36u);
}

TEST_F(ClipboardPasteTest, AnEmptyClipboardIsRestoredEmpty) {
    applicationReads();
    EXPECT_EQ(paste("pasted"), std::nullopt);
    // The emptied pasteboard reports no types at all, not an empty list.
    EXPECT_EQ(pasteboard.itemTypes(), std::nullopt);
}

TEST_F(ClipboardPasteTest, TheDataMayUseTheWholeLimitWhileTheSavedClipboardMayNotExceedIt) {
    applicationReads();
    // Ten bytes pass a limit of 10, while the TextOverTheLimit row fails with 11, so the limit
    // itself is allowed. The clipboard is empty here, so the saved contents play no part.
    EXPECT_EQ(paste(std::string(10, 'x'), "text", 10), std::nullopt);
    EXPECT_EQ(read, bytes(std::string(10, 'x')));
}

// Each row: how the desktop misbehaves, what perform reports, and what the clipboard holds afterwards.
struct FailureRow {
    // Becomes part of the test's name, so GoogleTest needs it to be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Runs when kUserClipboard is already in place, so a row may replace those contents or script
    // a refusal.
    std::function<void(ClipboardPasteTest&)> arrange;
    std::string text;
    std::string format;
    std::int64_t maxBytes;
    NativeFailure expected;
    // "user" means the contents as they were after arrange, "foreign" means kForeign, and
    // "published" means that the paste's own item is still there.
    enum class After { user, foreign, empty, published } after;
    // Whether the operation got past its check, which separates failures before the input was sent
    // from those after it.
    bool dispatched;
};

const Contents kForeign = {{{kText, bytes("foreign")}}};

class ClipboardPasteFailures : public ClipboardPasteTest, public ::testing::WithParamInterface<FailureRow> {};

// Has to stay above kFailureRows, which copies it during static initialisation.
const std::string kNotConsumed =
    "Paste command was dispatched, but clipboard data was not requested within the read deadline. Bring the "
    "target app to the foreground and focus its text input. Inspect the contents before deciding whether to "
    "retry; a delayed paste may still run.";

const FailureRow kFailureRows[] = {
    {"UnknownFormat", [](auto&) {}, "x", "rtf", 1024,
     NativeFailure("INVALID_ARGUMENT", "Paste format must be text or html"), FailureRow::After::user, false},
    {"TextOverTheLimit", [](auto&) {}, std::string(11, 'x'), "text", 10,
     NativeFailure("CLIPBOARD_LIMIT", "Paste data exceeds the configured clipboard byte limit"),
     FailureRow::After::user, false},
    {"SavedClipboardOverTheLimit",
     [](ClipboardPasteTest& t) {
         // Each type alone fits the limit of 10, but 6 + 6 = 12 does not: the limit applies to the
         // sum over the saved types.
         t.pasteboard.foreignWrite({{{kText, bytes("123456")}, {kRTF, bytes("abcdef")}}});
     },
     "x", "text", 10,
     NativeFailure("CLIPBOARD_LIMIT", "Existing clipboard exceeds the configured preservation byte limit"),
     FailureRow::After::user, false},
    {"SavedTypeUnreadable",
     [](ClipboardPasteTest& t) { t.pasteboard.setPasteboardTypeUnreadable(kRTF, true); }, "x", "text", 1024,
     NativeFailure("CLIPBOARD_UNAVAILABLE", "Existing clipboard formats could not be preserved"),
     FailureRow::After::user, false},
    {"ProviderRefused", [](ClipboardPasteTest& t) { t.pasteboard.setProviderRefused(true); }, "x", "text",
     1024, NativeFailure("CLIPBOARD_UNAVAILABLE", "Could not prepare paste contents"),
     FailureRow::After::user, false},
    {"MarkerRefused",
     [](ClipboardPasteTest& t) {
         // Refuses only the marker, while the provider is still accepted. Either refusal ends in
         // the same failure, before the clipboard is cleared.
         t.pasteboard.setItemDataRefused(std::string(ClipboardPaste::ownerType), true);
     },
     "x", "text", 1024, NativeFailure("CLIPBOARD_UNAVAILABLE", "Could not prepare paste contents"),
     FailureRow::After::user, false},
    {"ForeignWriteWhileSaving",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         // makeItem comes after the snapshot has been read and before the change count is compared
         // again, so the foreign write is noticed before anything is cleared.
         self.onCall = [&self](std::string_view call) {
             if (call == "makeItem") {
                 self.onCall = nullptr;
                 self.pasteboard.foreignWrite(kForeign);
             }
         };
     },
     "x", "text", 1024,
     NativeFailure("CLIPBOARD_CHANGED", "Clipboard changed while preserving it; paste was not dispatched"),
     FailureRow::After::foreign, false},
    {"PublicationRefusedRestoreRefusedToo",
     [](ClipboardPasteTest& t) { t.pasteboard.setPasteboardWriteRefused(true); }, "x", "text", 1024,
     NativeFailure("CLIPBOARD_RESTORE_FAILED", "Could not restore the original clipboard contents"),
     FailureRow::After::empty, false},
    {"ForeignWriteBeforeDispatch",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         // The write falls between publication and check(), so the check throws and the foreign
         // contents must not be overwritten by a restore.
         self.beforeCheck = [&self] { self.pasteboard.foreignWrite(kForeign); };
     },
     "x", "text", 1024,
     NativeFailure("CLIPBOARD_CHANGED", "Clipboard changed before paste; input was not dispatched"),
     FailureRow::After::foreign, false},
    {"ForeignWriteDuringTheWait",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         self.dispatch = [&self](asio::io_context& io) {
             // Posted, so it lands while perform waits for the read, after the input has already
             // been dispatched.
             asio::post(io, [&self] { self.pasteboard.foreignWrite(kForeign); });
         };
     },
     "x", "text", 1024,
     NativeFailure("CLIPBOARD_CHANGED", "Clipboard changed before paste; input was not dispatched"),
     FailureRow::After::foreign, true},
    {"NeverRead", [](auto&) {}, "x", "text", 1024, NativeFailure("PASTE_NOT_CONSUMED", kNotConsumed),
     FailureRow::After::user, true},
    {"SuppliedDataRefused",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         // The application does ask for the data, but handing it over fails. That is reported at
         // once as its own failure and not as a paste that nobody read.
         self.pasteboard.setSuppliedDataRefused(true);
         self.applicationReads();
     },
     "x", "text", 1024, NativeFailure("CLIPBOARD_UNAVAILABLE", "Requested paste data could not be supplied"),
     FailureRow::After::user, true},
    {"OperationFails",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         // The operation's own failure has to reach the caller unchanged, with the user's
         // clipboard restored all the same.
         self.beforeCheck = [] {
             throw NativeFailure("UNSUPPORTED", "No standard Paste command is available");
         };
     },
     "x", "text", 1024, NativeFailure("UNSUPPORTED", "No standard Paste command is available"),
     FailureRow::After::user, false},
    {"CancelledDuringTheWait",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         self.dispatch = [&self](asio::io_context& io) {
             // The flag is set after dispatch, so it is the wait that notices it. Cancelling does
             // not skip the restore.
             asio::post(io, [&self] { self.cancelled = true; });
         };
     },
     "x", "text", 1024, NativeFailure::helperCancelled(), FailureRow::After::user, true},
    {"RestoreFailureReplacesSuccess",
     [](ClipboardPasteTest& t) {
         auto& self = t;
         self.dispatch = [&self](asio::io_context& io) {
             asio::post(io, [&self] {
                 // The read comes first, so the paste itself succeeds. Refusing kRTF afterwards
                 // hits only the restore, which cannot rebuild the user's second type, and that
                 // failure becomes the result.
                 self.pasteboard.readAsApplication(kText);
                 self.pasteboard.setItemDataRefused(kRTF, true);
             });
         };
     },
     "x", "text", 1024,
     NativeFailure("CLIPBOARD_RESTORE_FAILED", "Could not reconstruct the original clipboard formats"),
     FailureRow::After::published, true},
};

TEST_P(ClipboardPasteFailures, ReportsAndRestoresOnlyWhatIsStillOurs) {
    const FailureRow& row = GetParam();
    pasteboard.foreignWrite(kUserClipboard);
    row.arrange(*this);
    // Taken after arrange, because a row such as SavedClipboardOverTheLimit puts other contents in
    // place of kUserClipboard.
    const Contents user = pasteboard.pasteboardContents();
    // The read timeout keeps its default of 0.2, so NeverRead, which sets no dispatch, runs into
    // the deadline quickly.
    std::optional<NativeFailure> failure = paste(row.text, row.format, row.maxBytes);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, row.expected);
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "dispatched") != steps.end(), row.dispatched);
    switch (row.after) {
        case FailureRow::After::user:
            EXPECT_EQ(pasteboard.pasteboardContents(), user);
            break;
        case FailureRow::After::foreign:
            EXPECT_EQ(pasteboard.pasteboardContents(), kForeign);
            break;
        case FailureRow::After::empty:
            // The clipboard was cleared before the publication was refused, and the restore was
            // refused as well, so nothing is left on it.
            EXPECT_EQ(pasteboard.pasteboardContents(), Contents{});
            break;
        case FailureRow::After::published: {
            // A restore that could not be built leaves the clipboard untouched: the paste's item stays.
            Contents contents = pasteboard.pasteboardContents();
            // An assertion and not an expectation, since the next line indexes the first item.
            ASSERT_EQ(contents.size(), 1u);
            EXPECT_EQ(contents[0][0].first, ClipboardPaste::ownerType);
            break;
        }
    }
    // The published case is left out because the paste's item is still on the clipboard there.
    if (row.after != FailureRow::After::published) {
        // The paste's data is never handed out after perform returned.
        EXPECT_NE(pasteboard.readAsApplication(kText), bytes(row.text));
    }
}

class RecordingSink final : public PasteboardItemSink {
public:
    bool setData(std::string_view type, const PasteboardBytes& data) override {
        // Recorded before the answer is given, so a refused attempt would be listed too.
        received.emplace_back(std::string(type), data);
        return accept;
    }
    bool accept = true;
    std::vector<std::pair<std::string, PasteboardBytes>> received;
};

TEST(PasteDataProvider, HandsTheDataOutOnceAndNeverAfterClosing) {
    using Delivery = PasteDataProvider::Delivery;
    RecordingSink sink;
    PasteDataProvider first(bytes("data"), kText);
    first.provideData(sink, kText);
    // The repeated request must reach neither the sink nor the state: one entry is received and
    // the delivery stays "supplied".
    first.provideData(sink, kText);
    EXPECT_EQ(first.delivery(), Delivery::supplied);
    EXPECT_EQ(sink.received.size(), 1u);

    PasteDataProvider otherType(bytes("data"), kText);
    // A request for a type the provider was not made for counts as a failed delivery and is not
    // ignored.
    otherType.provideData(sink, kHTML);
    EXPECT_EQ(otherType.delivery(), Delivery::failed);

    PasteDataProvider closed(bytes("data"), kText);
    closed.close();
    closed.provideData(sink, kText);
    EXPECT_EQ(closed.delivery(), Delivery::closed);
    // The sink is shared by the providers so far, so a count still at 1 shows that neither
    // otherType nor closed passed anything on.
    EXPECT_EQ(sink.received.size(), 1u);

    // With the sink refusing, an otherwise valid request ends as "failed" and not as "supplied".
    sink.accept = false;
    PasteDataProvider refused(bytes("data"), kText);
    refused.provideData(sink, kText);
    EXPECT_EQ(refused.delivery(), Delivery::failed);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardPasteFailures, ::testing::ValuesIn(kFailureRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ClipboardPasteTest, FailuresBeforeThePasteboardIsTouchedMakeNoCall) {
    EXPECT_EQ(paste(std::string(11, 'x'), "text", 10)->code(), "CLIPBOARD_LIMIT");
    EXPECT_EQ(paste("x", "rtf")->code(), "INVALID_ARGUMENT");
    // The flag stays set for later pastes, so this case comes last.
    cancelled = true;
    EXPECT_EQ(paste("x")->code(), "NATIVE_CANCELLED");
    // steps spans all three pastes, so an empty list shows that none of them touched the
    // pasteboard or reached the operation.
    EXPECT_TRUE(steps.empty());
}

TEST_F(ClipboardPasteTest, APendingRestoreRunAtShutdownRestoresOnceAndThePasteLeavesItAlone) {
    pasteboard.foreignWrite(kUserClipboard);
    beforeCheck = [this] {
        // The connection closes while the paste dispatches: the coordinator restores, then cancels.
        ASSERT_TRUE(clipboard.hasPendingRestore());
        // Called from within the operation, when the user's contents are saved and the paste's
        // item has taken their place.
        clipboard.restorePending();
        EXPECT_EQ(pasteboard.pasteboardContents(), kUserClipboard);
        // A marker in the timeline, so that pasteboard writes after the restore can be counted
        // separately.
        steps.emplace_back("restored");
        throw NativeFailure::clientDisconnected();
    };
    std::optional<NativeFailure> failure = paste("x");
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, NativeFailure::clientDisconnected());
    EXPECT_EQ(pasteboard.pasteboardContents(), kUserClipboard);
    auto restored = std::find(steps.begin(), steps.end(), "restored");
    ASSERT_NE(restored, steps.end());
    // The contents alone could not reveal a second restore, because it would write the same data
    // again. Counting the writes after the marker does.
    EXPECT_EQ(std::count(restored, steps.end(), "writeItems"), 0);
}

TEST_F(ClipboardPasteTest, RestorePendingWithoutAPasteDoesNothing) {
    clipboard.restorePending();
    // With nothing saved, restorePending returns without even asking for the change count.
    EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace vek::testing
