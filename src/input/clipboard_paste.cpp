/*
 * Puts text on the clipboard as an item whose data is produced on request, waits for that request
 * and then puts the earlier contents back. `perform` drives the sequence: validate, snapshot,
 * prepare the item, clear and publish, run the operation, wait, restore. The order matters because
 * everything up to the clear leaves the clipboard untouched, while every later step has to reckon
 * with contents that need restoring. `PasteDataProvider` is the meeting point of two threads: a
 * reader's request settles its delivery state under a lock and wakes `wait`, which turns that
 * state into success or a failure. Ownership is judged by change count plus marker, and the same
 * test guards the normal restore and `restorePending`.
 */
#include "input/clipboard_paste.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "protocol/native_failure.h"

namespace vek {

namespace {

// Longest sleep between two rounds of `wait`. A cancellation or a foreign clipboard write sends no
// wake, so this bounds how late either is noticed.
constexpr auto pollInterval = std::chrono::milliseconds(25);

NativeFailure changedBeforePaste() {
    return NativeFailure::clipboardChangedBeforePaste();
}

NativeFailure notConsumed() {
    return NativeFailure::pasteNotConsumed();
}

// The text form has 36 characters plus a terminating NUL, hence the buffer of 37; the marker
// leaves the NUL out. A new value for each paste keeps one paste's item from being taken for
// another's.
PasteboardBytes freshMarker() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_upper(bytes, text);
    return PasteboardBytes(text, text + 36);
}

}  // namespace

// ---- PasteDataProvider ----------------------------------------------------------------------------

PasteDataProvider::PasteDataProvider(PasteboardBytes data, std::string type)
    : data_(std::move(data)), type_(std::move(type)) {}

// The first request decides the outcome for good. A request for a type other than the registered
// one, or a sink that refuses the data, settles it as failed, and a later correct request gets
// nothing.
void PasteDataProvider::provideData(PasteboardItemSink& item, const std::string& type) {
    std::function<void()> wake;
    {
        std::lock_guard guard(lock_);
        if (delivery_ != Delivery::pending) {
            return;
        }
        // Handing out the data under the lock makes `close` wait for a hand-over in progress, so
        // once `close` has returned no data can still be going out.
        if (type == type_ && item.setData(type, data_)) {
            delivery_ = Delivery::supplied;
        } else {
            delivery_ = Delivery::failed;
        }
        // Copied so that it can be called after the lock is released; a callback that asked for
        // `delivery` under the lock would deadlock.
        wake = wake_;
    }
    if (wake) {
        wake();
    }
}

PasteDataProvider::Delivery PasteDataProvider::delivery() const {
    std::lock_guard guard(lock_);
    return delivery_;
}

void PasteDataProvider::close() {
    std::lock_guard guard(lock_);
    delivery_ = Delivery::closed;
}

void PasteDataProvider::setWake(std::function<void()> wake) {
    std::lock_guard guard(lock_);
    wake_ = std::move(wake);
}

// ---- ClipboardPaste -------------------------------------------------------------------------------

ClipboardPaste::ClipboardPaste(Pasteboard& pasteboard) : pasteboard_(pasteboard) {}

asio::awaitable<void> ClipboardPaste::perform(std::string text, std::string format, std::int64_t maxBytes,
                                              double readTimeout, Check checkCancellation,
                                              Operation operation) {
    checkCancellation();
    std::string type;
    if (format == "text") {
        type = std::string(pasteboardtype::kString);
    } else if (format == "html") {
        type = std::string(pasteboardtype::kHTML);
    } else {
        throw NativeFailure::unsupportedPasteFormat();
    }
    // A negative limit counts as zero, which lets only empty text through. Clamping comes before
    // the cast because -1 as unsigned would be an enormous limit.
    if (static_cast<std::uint64_t>(text.size()) >
        static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0))) {
        throw NativeFailure::pasteOverLimit();
    }
    PasteboardBytes data(text.begin(), text.end());
    // This coroutine's frame lives until the restore is done, so the text would otherwise be held
    // twice during the whole wait.
    text.clear();
    text.shrink_to_fit();

    // Read before the snapshot, so a write that lands while the formats are being copied shows up
    // in the comparison below instead of leaving a mixture of old and new contents.
    const std::int64_t before = pasteboard_.changeCount();
    auto saved = std::make_shared<const std::vector<SavedItem>>(snapshot(maxBytes));

    const PasteboardBytes marker = freshMarker();
    auto provider = std::make_shared<PasteDataProvider>(std::move(data), type);
    // From here on every exit closes the provider, so no reader gets the data after perform returned.
    struct Closing {
        std::shared_ptr<PasteDataProvider> provider;
        ~Closing() { provider->close(); }
    } closing{provider};

    std::unique_ptr<PasteboardItem> item = pasteboard_.makeItem();
    // The marker is stored at once while the paste data is only promised through the provider.
    // That lets `stillOurs` read the marker without triggering a delivery.
    if (!item || !item->setDataProvider(provider, {type}) || !item->setData(ownerType, marker)) {
        throw NativeFailure::pasteNotPrepared();
    }
    if (pasteboard_.changeCount() != before) {
        throw NativeFailure::clipboardChangedWhilePreserving();
    }
    // Last point where cancellation costs nothing: the next statement empties the user's
    // clipboard.
    checkCancellation();

    const std::int64_t cleared = pasteboard_.clearContents();
    std::vector<std::unique_ptr<PasteboardItem>> items;
    items.push_back(std::move(item));
    if (!pasteboard_.writeItems(std::move(items))) {
        // An unchanged count since the clear means nobody else has written, so the saved contents
        // may go back. Otherwise the newer contents stay.
        if (pasteboard_.changeCount() == cleared) {
            restore(*saved);
        }
        throw NativeFailure::pasteNotPublished();
    }

    const std::int64_t published = pasteboard_.changeCount();
    Pasteboard& pasteboard = pasteboard_;
    auto stillOurs = [&pasteboard, published, marker] {
        if (pasteboard.changeCount() != published) {
            return false;
        }
        // The count alone is not enough: a foreign write between `writeItems` and the reading of
        // `published` would be included in that number. The marker exposes it.
        auto held = pasteboard.data(0, ownerType);
        return held && *held == marker;
    };
    // Holds its own share of the snapshot, so `restorePending` can run it while `perform` is
    // suspended.
    restorePending_ = [this, stillOurs, saved] {
        if (stillOurs()) {
            restore(*saved);
        }
    };
    if (!stillOurs()) {
        restorePending_ = nullptr;
        throw changedBeforePaste();
    }
    Check check = [stillOurs] {
        if (!stillOurs()) {
            throw changedBeforePaste();
        }
    };

    std::exception_ptr failure;
    try {
        auto dispatching = operation(check);
        co_await std::move(dispatching);
        auto waiting = wait(*provider, readTimeout, checkCancellation, check);
        co_await std::move(waiting);
    } catch (...) {
        // Held back rather than thrown on, so that the restore below runs after a failed operation
        // or a timeout just as after success.
        failure = std::current_exception();
    }
    // Restored only while the clipboard still carries this paste's item: a shutdown that already ran the
    // pending restoration, or anyone else's write, leaves it alone. A failed restore is what the caller
    // must hear about, whatever happened before.
    try {
        if (stillOurs()) {
            restore(*saved);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    restorePending_ = nullptr;
    provider->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Returns normally only when the data was supplied; the other outcomes are thrown. The deadline
// starts here, after the operation has finished, so a slow dispatch does not use up the read
// timeout.
asio::awaitable<void> ClipboardPaste::wait(PasteDataProvider& provider, double timeout,
                                           const Check& checkCancellation, const Check& check) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    // The provider's request settles the delivery on this thread; the wake ends the current sleep so the
    // paste finishes as soon as the data went out, not at the next poll.
    provider.setWake([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        // Posting brings the cancel to the paste's executor, since a timer must not be used from
        // two threads at once. The weak pointer covers a wake that runs after the wait has ended
        // and the timer is gone.
        asio::post(executor, [weak] {
            if (auto sleeping = weak.lock()) {
                sleeping->cancel();
            }
        });
    });
    struct Unwake {
        PasteDataProvider& provider;
        ~Unwake() { provider.setWake(nullptr); }
    } unwake{provider};

    while (true) {
        checkCancellation();
        check();
        // Read before any sleep, so a request answered while the operation was still running is
        // found in the first round, although no wake was set then. Data supplied by the deadline's
        // last round still counts as success.
        auto state = provider.delivery();
        if (state == PasteDataProvider::Delivery::pending && Clock::now() >= deadline) {
            provider.close();
            throw notConsumed();
        }
        switch (state) {
            case PasteDataProvider::Delivery::supplied:
                co_return;
            case PasteDataProvider::Delivery::failed:
                throw NativeFailure::pasteDataNotSupplied();
            case PasteDataProvider::Delivery::closed:
                throw notConsumed();
            case PasteDataProvider::Delivery::pending:
                break;
        }
        // Capped at the deadline. With a timeout of 60 ms and no wake the sleeps end at about 25,
        // 50 and 60 ms, not at 75.
        timer->expires_at(std::min(Clock::now() + pollInterval, deadline));
        // A cancelled sleep is no failure of its own: the next round's checks report why it ended.
        std::error_code ignored;
        auto sleeping = timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await std::move(sleeping);
    }
}

void ClipboardPaste::restorePending() {
    // Emptied before the call, so a restore that throws is not tried a second time by a later
    // call.
    auto pending = std::exchange(restorePending_, nullptr);
    if (pending) {
        pending();
    }
}

// Copies every format of every item, in order, with `maxBytes` as a limit on the sum. A missing
// item list yields an empty snapshot, which `restore` turns into a cleared clipboard.
std::vector<ClipboardPaste::SavedItem> ClipboardPaste::snapshot(std::int64_t maxBytes) {
    std::vector<SavedItem> saved;
    auto items = pasteboard_.itemTypes();
    if (!items) {
        return saved;
    }
    std::uint64_t total = 0;
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0));
    for (std::size_t index = 0; index < items->size(); ++index) {
        SavedItem item;
        for (const auto& type : (*items)[index]) {
            auto bytes = pasteboard_.data(index, type);
            // One unreadable format fails the whole snapshot, since restoring without it would
            // silently lose part of the user's contents.
            if (!bytes) {
                throw NativeFailure::clipboardFormatsNotPreserved();
            }
            total += bytes->size();
            // With a limit of 10, formats of 6 and 4 bytes pass, while 6 and 5 make 11 and throw.
            if (total > limit) {
                throw NativeFailure::clipboardOverPreservationLimit();
            }
            item.values.emplace_back(type, std::move(*bytes));
        }
        saved.push_back(std::move(item));
    }
    return saved;
}

// Rebuilds all items before clearing, so a format that cannot be reconstructed throws while the
// current clipboard is still intact.
void ClipboardPaste::restore(const std::vector<SavedItem>& saved) {
    std::vector<std::unique_ptr<PasteboardItem>> items;
    for (const auto& entry : saved) {
        auto item = pasteboard_.makeItem();
        if (!item) {
            throw NativeFailure::clipboardFormatsNotReconstructed();
        }
        for (const auto& [type, bytes] : entry.values) {
            if (!item->setData(type, bytes)) {
                throw NativeFailure::clipboardFormatsNotReconstructed();
            }
        }
        items.push_back(std::move(item));
    }
    pasteboard_.clearContents();
    if (items.empty()) {
        return;
    }
    if (!pasteboard_.writeItems(std::move(items))) {
        throw NativeFailure::clipboardNotRestored();
    }
}

}  // namespace vek
