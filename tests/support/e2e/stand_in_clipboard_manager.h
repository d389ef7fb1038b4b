#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vek::e2e {

// A clipboard manager reduced to the hand-off convention (CLIPBOARD_MANAGER, SAVE_TARGETS), on a connection
// of its own: it owns CLIPBOARD_MANAGER; a SAVE_TARGETS request makes it read each listed target of the
// clipboard from its owner, take the clipboard over with those contents and answer the request. Small,
// non-incremental data only. xfce4-clipman, tried in its place, takes the clipboard over whenever it
// changes, so a paste fails before any hand-off.
class StandInClipboardManager {
public:
    // Throws std::runtime_error when the display cannot be reached or the manager selection is taken.
    StandInClipboardManager();
    ~StandInClipboardManager();
    StandInClipboardManager(const StandInClipboardManager&) = delete;
    StandInClipboardManager& operator=(const StandInClipboardManager&) = delete;

    // Whether a SAVE_TARGETS request was answered with saved contents.
    bool saved() const { return saved_; }

private:
    xcb_atom_t atom(const char* name);
    void run();
    // Converts one clipboard target into our window; false when the owner refused or did not answer.
    bool fetch(xcb_atom_t target, xcb_timestamp_t time, std::pair<xcb_atom_t, std::string>& out);
    void answer(const xcb_selection_request_event_t& request);
    void notify(const xcb_selection_request_event_t& request, bool given);

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t saveTargets_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    xcb_atom_t stop_ = XCB_ATOM_NONE;
    std::map<xcb_atom_t, std::pair<xcb_atom_t, std::string>> contents_;  // target -> type, bytes
    std::atomic<bool> saved_{false};
    std::thread thread_;
};

}  // namespace vek::e2e
