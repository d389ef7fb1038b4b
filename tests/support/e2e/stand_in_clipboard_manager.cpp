/*
 * Plays a clipboard manager on its own X connection and thread. The constructor creates a window,
 * interns the atoms and takes the manager selection before the thread starts; from then on the
 * thread handles the events. A save request makes it copy the listed targets from the current
 * clipboard owner into contents_ and then become the owner, after which paste requests are
 * answered from that map. Requests handled by answer end in a notification to the requestor, and
 * saved_ is the flag that other threads read.
 */
#include "e2e/stand_in_clipboard_manager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vek::e2e {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB allocates replies and events with malloc, so they must be released with free, not delete.
template <class T>
Reply<T> owned(T* reply) {
    return Reply<T>(reply, &std::free);
}

}  // namespace

StandInClipboardManager::StandInClipboardManager() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) {
        xcb_disconnect(c_);
        throw std::runtime_error("the stand-in clipboard manager cannot reach the display");
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped: it exists to own selections and to receive converted data as a
    // property. An InputOnly window must have depth 0 and border width 0.
    xcb_create_window(c_, 0, window_, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    manager_ = atom("CLIPBOARD_MANAGER");
    clipboard_ = atom("CLIPBOARD");
    saveTargets_ = atom("SAVE_TARGETS");
    targets_ = atom("TARGETS");
    property_ = atom("_STAND_IN_MANAGER_DATA");
    stop_ = atom("_STAND_IN_MANAGER_STOP");
    xcb_set_selection_owner(c_, window_, manager_, XCB_CURRENT_TIME);
    auto owner = owned(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, manager_), nullptr));
    if (!owner || owner->owner != window_) {
        xcb_disconnect(c_);
        throw std::runtime_error("another clipboard manager runs");
    }
    // Started last, because run uses the window and the atoms without a lock.
    thread_ = std::thread([this] { run(); });
}

StandInClipboardManager::~StandInClipboardManager() {
    // A message to our own window ends the event loop (an empty mask delivers it to the creator).
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = stop_;
    xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
    // The thread uses the connection until run returns, so the join has to come before the
    // disconnect.
    thread_.join();
    xcb_disconnect(c_);
}

xcb_atom_t StandInClipboardManager::atom(const char* name) {
    // The 0 for only_if_exists makes the server create an atom that does not exist yet.
    auto reply = owned(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void StandInClipboardManager::run() {
    // xcb_wait_for_event returns null when the connection breaks, which ends the loop too.
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c_)) {
        auto event = owned(raw);
        // The top bit marks events that came through SendEvent. The stop message arrives as 161,
        // and 161 & 0x7F is 33, XCB_CLIENT_MESSAGE.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_CLIENT_MESSAGE &&
            reinterpret_cast<xcb_client_message_event_t*>(event.get())->type == stop_) {
            return;
        }
        if (type == XCB_SELECTION_REQUEST) {
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
        }
    }
}

bool StandInClipboardManager::fetch(xcb_atom_t target, xcb_timestamp_t time,
                                    std::pair<xcb_atom_t, std::string>& out) {
    xcb_convert_selection(c_, window_, clipboard_, target, property_, time);
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls instead of blocking in xcb_wait_for_event, so that an owner that never answers costs
    // five seconds at most.
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = owned(xcb_poll_for_event(c_));
        if (!event) {
            if (xcb_connection_has_error(c_)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The property changes on our own window, selected by its event mask, arrive here as well
        // and are dropped.
        if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) {
            continue;  // nothing else asks for us while a hand-off is in progress
        }
        const auto& notify = *reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
        // A late answer to an earlier target that ran out of time must not be taken for this one.
        if (notify.target != target) {
            continue;
        }
        if (notify.property == XCB_ATOM_NONE) {
            return false;
        }
        // The 1 deletes the property once it is read to its end, leaving it free for the next
        // target. The length counts 4-byte units, so 1 << 20 allows 4 MiB.
        auto value = owned(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
        if (!value || value->format != 8) {
            return false;
        }
        out.first = value->type;
        out.second.assign(static_cast<const char*>(xcb_get_property_value(value.get())),
                          static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
        return true;
    }
    return false;
}

void StandInClipboardManager::answer(const xcb_selection_request_event_t& request) {
    // Older requestors may leave the property unset; by the ICCCM the target atom then serves as
    // the property name.
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    if (request.selection == manager_ && request.target == saveTargets_ &&
        request.property != XCB_ATOM_NONE) {
        // The requestor lists the targets to save in its own property, which is left in place
        // here. A missing property comes back with format 0 and so counts as not given.
        auto list = owned(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, request.requestor, request.property, XCB_ATOM_ATOM, 0, 1024),
            nullptr));
        bool given = list && list->format == 32;
        if (given) {
            const auto* targets = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
            // The length is in bytes and an atom takes four: 12 bytes are three targets.
            const auto count = static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / 4;
            contents_.clear();
            for (std::size_t i = 0; i < count; ++i) {
                std::pair<xcb_atom_t, std::string> data;
                // The owner's meta targets (TARGETS, TIMESTAMP, MULTIPLE) answer in format 32 and are
                // skipped.
                if (targets[i] != targets_ && fetch(targets[i], request.time, data)) {
                    contents_[targets[i]] = std::move(data);
                }
            }
            // One saved target is enough for success; refused ones are left out.
            given = !contents_.empty();
        }
        if (given) {
            // Taken over only after the fetches, which need the former owner to answer for its
            // data.
            xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
            // Set before the notification goes out, so the flag is already true when the requestor
            // learns of the success.
            saved_ = true;
        }
        notify(request, given);
        return;
    }
    bool given = false;
    if (request.selection == clipboard_ && request.owner == window_) {
        if (request.target == targets_) {
            // TARGETS lists itself as well as the saved targets, so the list is never empty.
            std::vector<xcb_atom_t> list{targets_};
            for (const auto& [target, data] : contents_) {
                list.push_back(target);
            }
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            given = true;
        } else if (auto found = contents_.find(request.target); found != contents_.end()) {
            // Sent with the type the former owner gave, which can differ from the target's name.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, found->second.first,
                                8, static_cast<std::uint32_t>(found->second.second.size()),
                                found->second.second.data());
            given = true;
        }
    }
    notify(request, given);
}

void StandInClipboardManager::notify(const xcb_selection_request_event_t& request, bool given) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // A property of None tells the requestor that the conversion was refused.
    notify.property = given ? (request.property != XCB_ATOM_NONE ? request.property : request.target)
                            : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    // Also pushes out the property and ownership changes queued before the notification; the
    // server handles them in that order, so the data is there when the requestor looks.
    xcb_flush(c_);
}

}  // namespace vek::e2e
