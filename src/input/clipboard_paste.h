#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pasteboard.h"

namespace vek {

// Hands the paste data to the first reader of the published item, once, and never after the paste ended.
// States only move forward: pending -> supplied | failed, and any state -> closed.
//
// Threads: provideData on the thread where the clipboard answers readers; delivery() and close() from any
// thread, under the lock. Owner: the pasteboard item it is registered with, and the paste that made it.
class PasteDataProvider final : public PasteboardDataProvider {
public:
    enum class Delivery { pending = 0, supplied = 1, failed = 2, closed = 3 };

    PasteDataProvider(PasteboardBytes data, std::string type);

    void provideData(PasteboardItemSink& item, const std::string& type) override;

    Delivery delivery() const;
    // Ends the hand-over: no data is given out afterwards.
    void close();
    // Called (without the lock, on the thread of provideData) when a request has settled the delivery; the
    // paste's wait uses it to wake at once instead of at its next poll.
    void setWake(std::function<void()> wake);

private:
    const PasteboardBytes data_;
    const std::string type_;
    mutable std::mutex lock_;
    Delivery delivery_ = Delivery::pending;  // guarded by lock_
    std::function<void()> wake_;             // guarded by lock_
};

// Pastes text or HTML through the clipboard the way a user's Paste command does, and leaves the user's
// clipboard as it was: saves the current contents, publishes an item whose data is produced only when
// the target application reads it (marked with a fresh owner marker), lets the dispatch operation trigger
// the application's own Paste command, waits for the read and restores the saved contents. The moment
// anyone else writes the clipboard, their contents win and nothing is restored.
//
// Threads: the main thread only (perform suspends there between its steps; the provider answers readers
// on the clipboard's own thread and wakes the wait). Owner: the connection (one per connection), shared with
// its coordinator.
class ClipboardPaste {
public:
    // The private type of the owner marker on the published item.
    static constexpr std::string_view ownerType = "org.halvorn.vek.clipboard-owner";

    struct SavedItem {
        std::vector<std::pair<std::string, PasteboardBytes>> values;
    };
    using Check = std::function<void()>;
    // Dispatches the paste input; must call `check` on the main thread right before it does.
    using Operation = std::function<asio::awaitable<void>(Check check)>;

    explicit ClipboardPaste(Pasteboard& pasteboard);

    // format: "text" or "html"; readTimeout in seconds. Throws NativeFailure (or the operation's failure).
    asio::awaitable<void> perform(std::string text, std::string format, std::int64_t maxBytes,
                                  double readTimeout, Check checkCancellation, Operation operation);

    // While a paste is in flight: restores the saved contents if the clipboard still carries the
    // published item. Clears the pending restoration either way; nothing when none is pending. Throws the
    // restore failure.
    void restorePending();
    bool hasPendingRestore() const { return static_cast<bool>(restorePending_); }

    // Throws "CLIPBOARD_UNAVAILABLE" or "CLIPBOARD_LIMIT".
    std::vector<SavedItem> snapshot(std::int64_t maxBytes);
    // Throws "CLIPBOARD_RESTORE_FAILED".
    void restore(const std::vector<SavedItem>& saved);

private:
    asio::awaitable<void> wait(PasteDataProvider& provider, double timeout, const Check& checkCancellation,
                               const Check& check);

    Pasteboard& pasteboard_;
    std::function<void()> restorePending_;
};

}  // namespace vek
