#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11_display.h"
#include "platform/pasteboard.h"

namespace vek {

// The clipboard as the CLIPBOARD selection of the helper's X display.
//
// - Change count: bumped on every owner change XFixes reports, ours included. Each read of the count first
//   waits for the event thread to handle every notice the server sent before it (a property change of our
//   own comes back through the same stream), so the count is exact at the moment it is read: a notice
//   still queued is neither missed nor counted later as a change after the read. Without XFixes the count
//   compares the current owner with the last one seen and bumps on our own writes.
// - Reading another owner's contents: TARGETS, then one conversion per target into a property of our own
//   window, following INCR transfers chunk by chunk.
// - Publishing: we own the selection with one item (X11 has no more) and answer SelectionRequest on the
//   display's event thread: TARGETS, TIMESTAMP, MULTIPLE, eager data, and lazily provided data asked from
//   the item's provider right there. Data larger than `incrThreshold` goes out by INCR. The text type
//   also answers UTF8_STRING, TEXT, STRING (Latin-1) and text/plain.
// - Outliving the helper: `keepContents` hands our contents to a clipboard manager (CLIPBOARD_MANAGER,
//   SAVE_TARGETS) or keeps serving them until someone else takes the selection.
//
// Thread: the interface on the main thread; events on the display's event thread; one lock guards the
// state. No lock is held while waiting for the server or calling a provider. Owner: the Linux backend.
class X11Pasteboard final : public Pasteboard {
public:
    explicit X11Pasteboard(X11Display& display);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::vector<std::vector<std::string>>> itemTypes() override;
    std::optional<PasteboardBytes> data(std::size_t item, std::string_view type) override;
    std::unique_ptr<PasteboardItem> makeItem() override;
    std::int64_t clearContents() override;
    bool writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) override;

    // Whether we own the selection with contents of ours.
    bool ownsContents();
    // At exit: returns at once when we own nothing; else hands the contents to a running clipboard
    // manager, or keeps serving them until another program takes the selection or `cap` has passed.
    void keepContents(std::chrono::seconds cap);

private:
    struct Owned {
        std::vector<std::pair<std::string, PasteboardBytes>> data;
        std::shared_ptr<PasteboardDataProvider> provider;
        std::vector<std::string> providedTypes;
    };
    struct Transfer {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::shared_ptr<const PasteboardBytes> data;
        std::size_t offset = 0;
        std::chrono::steady_clock::time_point touched;
    };
    struct Read {
        xcb_atom_t target = XCB_ATOM_NONE;
        bool notified = false;
        xcb_atom_t property = XCB_ATOM_NONE;  // none: the owner refused
        std::size_t newValues = 0;
    };
    class Item;
    class Sink;

    // The current connection, with our window and the XFixes selection on it made when it is new.
    std::shared_ptr<X11Connection> ensure();
    xcb_atom_t atom(const std::string& name);
    std::optional<std::string> atomName(xcb_atom_t atom);
    std::optional<xcb_window_t> currentOwner(const std::shared_ptr<X11Connection>& x);
    std::optional<PasteboardBytes> convert(const std::shared_ptr<X11Connection>& x, xcb_atom_t selection,
                                           xcb_atom_t target);
    void ownerChanged(xcb_window_t owner);
    // Returns once the event thread has handled every event the server sent before now; false without
    // XFixes or when the event thread did not get there in time.
    bool settle(const std::shared_ptr<X11Connection>& x);

    // Event thread.
    void onEvent(const xcb_generic_event_t& event);
    void answer(const xcb_selection_request_event_t& request);
    // The bytes and property type for one target of our item; none when we cannot give it.
    std::optional<std::pair<std::shared_ptr<const PasteboardBytes>, xcb_atom_t>> dataFor(xcb_atom_t target);
    std::vector<xcb_atom_t> targets();
    bool put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
             std::shared_ptr<const PasteboardBytes> data);
    void continueTransfer(xcb_window_t requestor, xcb_atom_t property);

    X11Display& display_;
    X11Subscription subscription_;
    std::size_t incrThreshold_ = 0;

    std::mutex settleLock_;  // taken before lock_, never while holding it
    std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<X11Connection> x_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    std::uint8_t xfixesEvent_ = 0;
    bool hasXFixes_ = false;
    std::map<std::string, xcb_atom_t> atoms_;
    std::map<xcb_atom_t, std::string> names_;
    std::int64_t count_ = 1;
    xcb_window_t knownOwner_ = XCB_WINDOW_NONE;
    xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
    std::optional<Owned> owned_;
    std::uint64_t generation_ = 0;  // grows whenever owned_ is replaced
    std::optional<Read> read_;
    std::optional<bool> saved_;  // the clipboard manager's answer
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
};

}  // namespace vek
