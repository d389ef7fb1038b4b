/*
 * Exchanges data through the CLIPBOARD selection: it converts what another client owns and serves
 * its own contents to clients that ask. ensure sets up the window, atoms and state for the current
 * connection before other work. The display's event thread runs onEvent, which answers requestors
 * and records notices; convert and keepContents sleep on changed_ until those notices arrive, so
 * they must not run on that thread. lock_ guards the shared state and is not held during server
 * round trips or provider calls. generation_ changes whenever owned_ is replaced or dropped, which
 * lets late provider data be recognised.
 */
#include "platform/linux/x11_pasteboard.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace vek {

namespace {

using Clock = std::chrono::steady_clock;

// How long one step of a conversion may take: the owner's answer, or the next chunk of an INCR transfer.
constexpr auto stepTimeout = std::chrono::seconds(2);
// How long the requestor of an outgoing INCR transfer may leave a chunk unread before we give up on it.
constexpr auto transferIdle = std::chrono::seconds(10);
// How long a clipboard manager may take to save our contents.
constexpr auto saveTimeout = std::chrono::seconds(5);
// Chunks of an outgoing INCR transfer.
constexpr std::size_t chunkBytes = 1 << 20;

constexpr const char* kClipboard = "CLIPBOARD";
constexpr const char* kTargets = "TARGETS";
constexpr const char* kMultiple = "MULTIPLE";
constexpr const char* kTimestamp = "TIMESTAMP";
constexpr const char* kIncr = "INCR";
constexpr const char* kAtomPair = "ATOM_PAIR";
constexpr const char* kUTF8 = "UTF8_STRING";
constexpr const char* kText = "TEXT";
constexpr const char* kPlain = "text/plain";
constexpr const char* kManager = "CLIPBOARD_MANAGER";
constexpr const char* kSaveTargets = "SAVE_TARGETS";
// These three properties live on our own window. They are separate so that the notice for an
// incoming transfer, a save list or a settling request cannot be taken for one of the others.
constexpr const char* kTransferProperty = "_QOR_VEK_CLIPBOARD";
constexpr const char* kSaveProperty = "_QOR_VEK_CLIPBOARD_SAVE";
constexpr const char* kSyncProperty = "_QOR_VEK_CLIPBOARD_SYNC";

// Targets that describe the selection or ask the owner to act; never contents to keep.
bool isMetaTarget(const std::string& name) {
    static const std::set<std::string> meta = {
        "TARGETS",          "MULTIPLE",        "TIMESTAMP",        "SAVE_TARGETS",  "DELETE",
        "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_HAS_CONTENT", "_QT_SELECTION", "_QT_CLIPBOARD_SENTINEL"};
    return meta.contains(name);
}

// Latin-1 for the legacy STRING target; characters outside it become '?'.
PasteboardBytes latin1(const PasteboardBytes& utf8) {
    PasteboardBytes out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint8_t lead = utf8[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // A stray continuation byte (0x80 to 0xBF) counts as length 1, so the loop still advances
        // and emits one '?' for it. A longer sequence also becomes a single '?'.
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length == 2 && i + 1 < utf8.size()) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9 and is kept; C4 80 gives 0x100, which is outside
            // Latin-1 and becomes '?'. A two-byte lead at the very end of the input takes the
            // other branch.
            std::uint32_t scalar = ((lead & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            out.push_back(scalar <= 0xFF ? static_cast<std::uint8_t>(scalar) : '?');
        } else {
            out.push_back('?');
        }
        i += length;
    }
    return out;
}

}  // namespace

// An item under construction for writeItems.
class X11Pasteboard::Item final : public PasteboardItem {
public:
    bool setData(std::string_view type, const PasteboardBytes& data) override {
        if (type.empty()) {
            return false;
        }
        // Repeated types are not rejected here; writeItems keeps the first entry of each type.
        owned.data.emplace_back(std::string(type), data);
        return true;
    }
    bool setDataProvider(std::shared_ptr<PasteboardDataProvider> provider,
                         const std::vector<std::string>& types) override {
        // An item takes one provider. A second one is refused instead of replacing the first,
        // whose types may already be relied on.
        if (!provider || types.empty() || owned.provider) {
            return false;
        }
        owned.provider = std::move(provider);
        owned.providedTypes = types;
        return true;
    }
    Owned owned;
};

// Receives a provider's data; keeps it on the item so later requests are answered without asking again.
class X11Pasteboard::Sink final : public PasteboardItemSink {
public:
    // The generation is the one dataFor saw when it looked the type up. Comparing it again in
    // setData ties the data to the contents that were asked for.
    Sink(X11Pasteboard& pasteboard, std::uint64_t generation, std::string type)
        : pasteboard_(pasteboard), generation_(generation), type_(std::move(type)) {}
    bool setData(std::string_view type, const PasteboardBytes& data) override {
        if (type != type_) {
            return false;
        }
        std::lock_guard guard(pasteboard_.lock_);
        if (pasteboard_.generation_ != generation_ || !pasteboard_.owned_) {
            return false;  // the item was replaced meanwhile
        }
        pasteboard_.owned_->data.emplace_back(type_, data);
        supplied = true;
        return true;
    }
    // Tells dataFor whether a second lookup can succeed. It stays false when the provider gives
    // nothing, gives another type, or answers after the contents were replaced.
    bool supplied = false;

private:
    X11Pasteboard& pasteboard_;
    std::uint64_t generation_;
    std::string type_;
};

X11Pasteboard::X11Pasteboard(X11Display& display) : display_(display) {
    subscription_ = display_.subscribe([this](const xcb_generic_event_t& event) { onEvent(event); });
}

X11Pasteboard::~X11Pasteboard() {
    // The callback captures this and uses the members, so the subscription is given up before they
    // are destroyed.
    subscription_ = X11Subscription();
}

// Returns the display's connection with our window and state ready on it, or null when there is
// none. If the display hands out a different connection than the one in x_, everything tied to the
// old one is rebuilt.
std::shared_ptr<X11Connection> X11Pasteboard::ensure() {
    auto x = display_.connection();
    if (!x) {
        return nullptr;
    }
    {
        std::lock_guard guard(lock_);
        if (x == x_) {
            return x;
        }
    }
    // A new connection: the old window, ownership and transfers went with the old one.
    xcb_connection_t* c = x->get();
    xcb_window_t window = xcb_generate_id(c);
    // Property notices on our own window drive two things: the chunks of an incoming INCR transfer
    // and the marker that settle waits for.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped. It serves as selection owner, as requestor and as the place
    // where properties are stored.
    xcb_create_window(c, 0, window, x->root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    bool xfixes = extension && extension->present;
    std::uint8_t firstEvent = xfixes ? extension->first_event : 0;
    if (xfixes) {
        // XFixes expects a client to negotiate the version before it uses other requests of the
        // extension; without an answer the code falls back to comparing owners.
        XcbReply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        xfixes = version != nullptr;
    }
    {
        std::lock_guard guard(lock_);
        x_ = x;
        window_ = window;
        hasXFixes_ = xfixes;
        xfixesEvent_ = firstEvent;
        // Atom values belong to one server session, so the caches cannot be carried over to a new
        // connection.
        atoms_.clear();
        names_.clear();
        owned_.reset();
        ++generation_;
        transfers_.clear();
        read_.reset();
        // A new connection counts as a change, because owner changes between the two connections
        // could not be observed.
        ++count_;
    }
    // The fixed names in one round trip.
    const std::string_view fixed[] = {kClipboard,
                                      kTargets,
                                      kMultiple,
                                      kTimestamp,
                                      kIncr,
                                      kAtomPair,
                                      kUTF8,
                                      kText,
                                      kPlain,
                                      kManager,
                                      kSaveTargets,
                                      kTransferProperty,
                                      kSaveProperty,
                                      kSyncProperty,
                                      pasteboardtype::kString,
                                      pasteboardtype::kHTML};
    // Result i belongs to fixed[i]. A name that could not be interned is left out of the caches,
    // so atom tries it again when it is needed.
    std::vector<xcb_atom_t> interned = internAtoms(c, fixed);
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < interned.size(); ++i) {
            if (interned[i] != XCB_ATOM_NONE) {
                atoms_[std::string(fixed[i])] = interned[i];
                names_[interned[i]] = fixed[i];
            }
        }
    }
    xcb_atom_t clipboard = atom(kClipboard);
    if (xfixes) {
        xcb_xfixes_select_selection_input(c, window, clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    // Properties larger than about half the largest request go out in chunks.
    std::size_t largest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
    // Asked after the notices were selected: a change that follows this answer is still reported
    // as an event.
    auto owner = currentOwner(x);
    std::lock_guard guard(lock_);
    // A limit of 65535 units is 262140 bytes and gives a threshold of 131070. With a much larger
    // limit the threshold stops at 4 MiB.
    incrThreshold_ = std::min<std::size_t>(largest / 2, 4u << 20);
    knownOwner_ = owner.value_or(XCB_WINDOW_NONE);
    return x;
}

// Looks in the cache first and interns on a miss. It takes lock_ itself, so callers must not hold
// it; code that already does looks in atoms_ directly.
xcb_atom_t X11Pasteboard::atom(const std::string& name) {
    std::shared_ptr<X11Connection> x;
    {
        std::lock_guard guard(lock_);
        if (auto found = atoms_.find(name); found != atoms_.end()) {
            return found->second;
        }
        x = x_;
    }
    if (!x) {
        return XCB_ATOM_NONE;
    }
    xcb_atom_t interned = internAtom(x->get(), name);
    if (interned == XCB_ATOM_NONE) {
        return XCB_ATOM_NONE;
    }
    std::lock_guard guard(lock_);
    // The connection may have been replaced during the round trip, and an atom of the old one must
    // not enter the new cache.
    if (x == x_) {
        atoms_[name] = interned;
        names_[interned] = name;
    }
    return interned;
}

std::optional<std::string> X11Pasteboard::atomName(xcb_atom_t value) {
    std::shared_ptr<X11Connection> x;
    {
        std::lock_guard guard(lock_);
        if (auto found = names_.find(value); found != names_.end()) {
            return found->second;
        }
        x = x_;
    }
    if (!x || value == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    xcb_connection_t* c = x->get();
    XcbReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, value), nullptr));
    // The server answers an unknown atom with an error, which arrives here as a missing reply. A
    // bad value sent by another client therefore ends as no name.
    if (!reply) {
        return std::nullopt;
    }
    std::string name(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    std::lock_guard guard(lock_);
    if (x == x_) {
        atoms_[name] = value;
        names_[value] = name;
    }
    return name;
}

std::optional<xcb_window_t> X11Pasteboard::currentOwner(const std::shared_ptr<X11Connection>& x) {
    xcb_connection_t* c = x->get();
    XcbReply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(kClipboard)), nullptr));
    if (!reply) {
        // No value means the server did not answer. A selection that nobody owns is a value,
        // XCB_WINDOW_NONE, and callers treat the two differently.
        return std::nullopt;
    }
    return reply->owner;
}

// ---- Counting owner changes ---------------------------------------------------------------------

void X11Pasteboard::ownerChanged(xcb_window_t owner) {
    // Called with lock_ held, for each owner change the server reports, in its order.
    ++count_;
    // The count goes up even when the owner is the same window as before, because a program that
    // takes the selection again usually has new contents.
    knownOwner_ = owner;
    changed_.notify_all();
}

// Brings count_ up to date. The server sends events in order, so once the notice for our own
// property request has come through, the owner notices that preceded it have come through too.
// False means that the count could not be confirmed this way.
bool X11Pasteboard::settle(const std::shared_ptr<X11Connection>& x) {
    xcb_window_t window;
    xcb_atom_t sync;
    {
        std::lock_guard guard(lock_);
        if (!hasXFixes_ || x != x_) {
            return false;
        }
        window = window_;
        auto found = atoms_.find(kSyncProperty);
        sync = found != atoms_.end() ? found->second : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (sync == XCB_ATOM_NONE) {
        return false;
    }
    // One settling at a time, so the notice that ends a wait is the one its own request caused.
    std::lock_guard settling(settleLock_);
    // The waiter is registered before the request goes out; otherwise the notice could pass before
    // anyone looks for it.
    X11EventWaiter waiter = display_.expect([window, sync](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
            return false;
        }
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        return notify.window == window && notify.atom == sync;
    });
    // Appending zero elements leaves the property's value as it is but still makes the server send
    // a PropertyNotify.
    xcb_change_property(x->get(), XCB_PROP_MODE_APPEND, window, sync, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(x->get());
    return waiter.wait(std::chrono::duration_cast<std::chrono::milliseconds>(stepTimeout));
}

std::int64_t X11Pasteboard::changeCount() {
    auto x = ensure();
    if (!x) {
        // Without a connection nothing can be asked, so the last known count stands.
        std::lock_guard guard(lock_);
        return count_;
    }
    if (settle(x)) {
        std::lock_guard guard(lock_);
        return count_;
    }
    // Without XFixes (or with an event thread that did not answer): the owner now against the one last seen.
    auto owner = currentOwner(x);
    std::lock_guard guard(lock_);
    // If the last owner was window A and the server now names B, the count rises by one, and
    // asking again while B stays owner adds nothing. An answer from a connection that has since
    // been replaced is ignored.
    if (owner && *owner != knownOwner_ && x == x_) {
        ++count_;
        knownOwner_ = *owner;
    }
    return count_;
}

// ---- Reading another owner's contents -----------------------------------------------------------

std::optional<PasteboardBytes> X11Pasteboard::convert(const std::shared_ptr<X11Connection>& x,
                                                      xcb_atom_t selection, xcb_atom_t target) {
    // Asks the owner for one target and waits for the data. read_ describes a single conversion,
    // so two of them must not overlap.
    xcb_connection_t* c = x->get();
    xcb_atom_t property = atom(kTransferProperty);
    xcb_atom_t incr = atom(kIncr);
    xcb_window_t window;
    {
        std::lock_guard guard(lock_);
        window = window_;
        // Set before the request is sent, because onEvent drops a SelectionNotify that finds no
        // matching read_.
        read_ = Read{target};
    }
    // Removes what an earlier, abandoned transfer may have left, so that it cannot be read as this
    // answer.
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);

    // With read_ empty, notices that arrive late for this conversion no longer change anything.
    auto finish = [this] {
        std::lock_guard guard(lock_);
        read_.reset();
    };
    {
        std::unique_lock guard(lock_);
        bool answered = changed_.wait_for(guard, stepTimeout, [&] { return read_ && read_->notified; });
        // A property of None is the owner's refusal; no answer within stepTimeout is treated the
        // same way.
        if (!answered || read_->property == XCB_ATOM_NONE) {
            read_.reset();
            return std::nullopt;
        }
    }
    // Reads the whole property and deletes it in one request (the 1 is the delete flag). In an
    // INCR transfer the deletion is the signal for the owner to send the next chunk, so taking the
    // announcement starts the transfer.
    auto take = [&]() -> XcbReply<xcb_get_property_reply_t> {
        return XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr));
    };
    auto first = take();
    if (!first) {
        finish();
        return std::nullopt;
    }
    auto append = [](PasteboardBytes& out, const xcb_get_property_reply_t* reply) {
        auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
        const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
        out.insert(out.end(), bytes, bytes + length);
    };
    PasteboardBytes out;
    // A property of any other type already holds the complete data. An INCR property holds only a
    // size, which is not used here.
    if (first->type != incr) {
        append(out, first.get());
        finish();
        return out;
    }
    // INCR: each chunk is announced by a new value of the property, which we read and delete.
    while (true) {
        {
            std::unique_lock guard(lock_);
            // newValues is a counter and not a flag because a chunk can arrive before this wait
            // begins. The timeout applies to each chunk, so a long transfer may take longer in
            // total.
            bool arrived =
                changed_.wait_for(guard, stepTimeout, [&] { return read_ && read_->newValues > 0; });
            if (!arrived) {
                read_.reset();
                return std::nullopt;
            }
            --read_->newValues;
        }
        auto chunk = take();
        if (!chunk) {
            finish();
            return std::nullopt;
        }
        // An empty chunk marks the end; take has already deleted it, which completes the exchange
        // with the owner.
        if (xcb_get_property_value_length(chunk.get()) == 0) {
            finish();
            return out;
        }
        append(out, chunk.get());
    }
}

std::optional<std::vector<std::vector<std::string>>> X11Pasteboard::itemTypes() {
    auto x = ensure();
    if (!x) {
        return std::nullopt;
    }
    {
        std::lock_guard guard(lock_);
        // Our own contents are listed from memory: stored types first, then promised ones not yet
        // stored. The result has one inner list because a selection holds one set of contents.
        if (owned_) {
            std::vector<std::string> types;
            for (const auto& [type, bytes] : owned_->data) {
                types.push_back(type);
            }
            for (const auto& type : owned_->providedTypes) {
                if (std::find(types.begin(), types.end(), type) == types.end()) {
                    types.push_back(type);
                }
            }
            return std::vector<std::vector<std::string>>{std::move(types)};
        }
    }
    auto owner = currentOwner(x);
    // No owner and no answer from the server both give no value, unlike an owner that fails to
    // list its targets.
    if (!owner || *owner == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    auto list = convert(x, atom(kClipboard), atom(kTargets));
    if (!list) {
        // An owner that cannot say what it holds: a type no conversion gives, so preserving it fails
        // rather than the clipboard being taken as empty.
        return std::vector<std::vector<std::string>>{{std::string()}};
    }
    std::vector<std::string> types;
    // The list is a packed array of 32-bit atoms. Ten bytes give two atoms, at offsets 0 and 4,
    // and the incomplete rest is ignored. memcpy avoids reading an atom through a pointer that may
    // not be aligned.
    for (std::size_t at = 0; at + 4 <= list->size(); at += 4) {
        xcb_atom_t target;
        std::memcpy(&target, list->data() + at, 4);
        auto name = atomName(target);
        if (name && !isMetaTarget(*name) && std::find(types.begin(), types.end(), *name) == types.end()) {
            types.push_back(*name);
        }
    }
    return std::vector<std::vector<std::string>>{std::move(types)};
}

std::optional<PasteboardBytes> X11Pasteboard::data(std::size_t item, std::string_view type) {
    // The selection is presented as a single item, so only index 0 exists.
    if (item != 0 || type.empty()) {
        return std::nullopt;
    }
    auto x = ensure();
    if (!x) {
        return std::nullopt;
    }
    {
        std::lock_guard guard(lock_);
        if (owned_) {
            for (const auto& [name, bytes] : owned_->data) {
                if (name == type) {
                    return bytes;
                }
            }
            // A type that is promised but not yet supplied gives nothing here; the provider is
            // asked only when another client requests the type through dataFor.
            return std::nullopt;
        }
    }
    return convert(x, atom(kClipboard), atom(std::string(type)));
}

// ---- Publishing ---------------------------------------------------------------------------------

std::unique_ptr<PasteboardItem> X11Pasteboard::makeItem() {
    return std::make_unique<Item>();
}

std::int64_t X11Pasteboard::clearContents() {
    auto x = ensure();
    xcb_atom_t clipboard = x ? atom(kClipboard) : xcb_atom_t{XCB_ATOM_NONE};
    {
        std::lock_guard guard(lock_);
        owned_.reset();
        // Makes a sink that is still waiting for the old contents refuse its data.
        ++generation_;
        if (!x) {
            return ++count_;
        }
        // Without XFixes no owner notice will come, so the change is recorded by hand. With it the
        // server's notice does the counting, and doing it here as well would count the change
        // twice.
        if (!hasXFixes_) {
            ++count_;
            knownOwner_ = XCB_WINDOW_NONE;
        }
        xcb_set_selection_owner(x->get(), XCB_WINDOW_NONE, clipboard, XCB_CURRENT_TIME);
        xcb_flush(x->get());
    }
    // Goes through settle where possible, so the returned number already includes the notice
    // caused by this call.
    return changeCount();
}

bool X11Pasteboard::writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) {
    auto x = ensure();
    if (!x || items.empty()) {
        return false;
    }
    // A selection has one set of contents, so the items are merged into one before anything is
    // published. A failure in this loop leaves the current contents untouched.
    Owned merged;
    for (auto& item : items) {
        // Only items from makeItem carry the Owned data needed here; another implementation of the
        // interface fails the whole write.
        auto* ours = dynamic_cast<Item*>(item.get());
        if (!ours) {
            return false;
        }
        for (auto& [type, bytes] : ours->owned.data) {
            // The first entry of a type wins, within one item and across items: if two items both
            // carry text, the second text is dropped.
            bool known = std::any_of(merged.data.begin(), merged.data.end(),
                                     [&](const auto& entry) { return entry.first == type; });
            if (!known) {
                merged.data.emplace_back(type, std::move(bytes));
            }
        }
        // One provider can be kept, so the promised types of later items with a provider are
        // dropped.
        if (ours->owned.provider && !merged.provider) {
            merged.provider = ours->owned.provider;
            merged.providedTypes = ours->owned.providedTypes;
        }
    }
    xcb_atom_t clipboard = atom(kClipboard);
    xcb_window_t window;
    {
        std::lock_guard guard(lock_);
        window = window_;
        // The contents are in place before the selection is requested, so a client that asks
        // immediately finds them.
        owned_ = std::move(merged);
        ++generation_;
        if (!hasXFixes_) {
            ++count_;
            knownOwner_ = window;
        }
        // A placeholder until the XFixes notice for our window brings the server's own timestamp.
        ownedSince_ = XCB_CURRENT_TIME;
        xcb_set_selection_owner(x->get(), window, clipboard, XCB_CURRENT_TIME);
    }
    auto owner = currentOwner(x);
    // The round trip confirms that the server made us the owner. No answer also compares as
    // different, and then the contents are dropped so that ownsContents does not report them.
    if (owner != window) {
        std::lock_guard guard(lock_);
        owned_.reset();
        ++generation_;
        return false;
    }
    return true;
}

bool X11Pasteboard::ownsContents() {
    std::lock_guard guard(lock_);
    return owned_.has_value();
}

// ---- Answering requests (event thread) ----------------------------------------------------------

void X11Pasteboard::onEvent(const xcb_generic_event_t& event) {
    // The top bit marks events sent with SendEvent. Selection owners deliver SelectionNotify that
    // way, so without the mask those answers would not be recognised.
    std::uint8_t type = event.response_type & 0x7F;
    xcb_window_t window;
    std::uint8_t xfixesEvent;
    bool xfixes;
    {
        std::lock_guard guard(lock_);
        window = window_;
        xfixesEvent = xfixesEvent_;
        xfixes = hasXFixes_;
        // Requestors that stopped reading an outgoing transfer.
        auto now = Clock::now();
        // Expiry is checked whenever an event arrives, so an idle transfer is released with the
        // next event after transferIdle and not by a timer.
        std::erase_if(transfers_,
                      [&](const auto& entry) { return now - entry.second.touched > transferIdle; });
    }
    // Before the first ensure there is no window that an event could concern.
    if (window == XCB_WINDOW_NONE) {
        return;
    }
    // The server assigns extension event numbers at run time, so this one cannot be a case label
    // in the switch below.
    if (xfixes && type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
        std::lock_guard guard(lock_);
        auto clipboard = atoms_.find(kClipboard);
        if (notify.window == window && clipboard != atoms_.end() && notify.selection == clipboard->second) {
            // This timestamp is what a TIMESTAMP request is answered with.
            if (notify.owner == window) {
                ownedSince_ = notify.selection_timestamp;
            }
            ownerChanged(notify.owner);
        }
        return;
    }
    switch (type) {
        case XCB_SELECTION_REQUEST:
            answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
            return;
        case XCB_SELECTION_CLEAR: {
            const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
            std::shared_ptr<X11Connection> x;
            {
                std::lock_guard guard(lock_);
                auto clipboard = atoms_.find(kClipboard);
                // A notice about another window or another selection says nothing about our
                // contents.
                if (clear.owner != window || clipboard == atoms_.end() ||
                    clear.selection != clipboard->second) {
                    return;
                }
                x = x_;
            }
            // Our own give-up and take-over (clearing, then writing) clears the previous ownership too; that
            // notice arrives after we own the selection again and must not drop the new contents.
            if (x && currentOwner(x) == window) {
                return;
            }
            std::lock_guard guard(lock_);
            owned_.reset();
            ++generation_;
            // Wakes keepContents, which stops waiting once owned_ is empty.
            changed_.notify_all();
            return;
        }
        case XCB_SELECTION_NOTIFY: {
            const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
            if (notify.requestor != window) {
                return;
            }
            std::lock_guard guard(lock_);
            auto save = atoms_.find(kSaveTargets);
            // Two requests of ours end in a SelectionNotify, and the target tells them apart:
            // SAVE_TARGETS belongs to keepContents, and the target in read_ belongs to convert.
            if (save != atoms_.end() && notify.target == save->second) {
                saved_ = notify.property != XCB_ATOM_NONE;
            } else if (read_ && notify.target == read_->target) {
                // Counting of new values starts from here, so convert waits only for chunks that
                // follow the owner's answer.
                read_->notified = true;
                read_->property = notify.property;
                read_->newValues = 0;
            }
            changed_.notify_all();
            return;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (property.window == window) {
                // Our own deletions in convert also raise a notice on this window, with the state
                // Delete; they must not count as a chunk.
                if (property.state == XCB_PROPERTY_NEW_VALUE) {
                    std::lock_guard guard(lock_);
                    auto transfer = atoms_.find(kTransferProperty);
                    // The owner writes its first value before it sends SelectionNotify. Requiring
                    // notified keeps that write out of the chunk count.
                    if (read_ && read_->notified && transfer != atoms_.end() &&
                        property.atom == transfer->second) {
                        ++read_->newValues;
                        changed_.notify_all();
                    }
                }
            } else if (property.state == XCB_PROPERTY_DELETE) {
                // A requestor deleting a property means that it has read the last chunk and is
                // ready for another.
                continueTransfer(property.window, property.atom);
            }
            return;
        }
        default:
            return;
    }
}

// Builds the list offered to other clients, which is also the list a clipboard manager is asked to
// save. It is empty when we own nothing, and answer then refuses the request.
std::vector<xcb_atom_t> X11Pasteboard::targets() {
    std::vector<std::string> names = {kTargets, kTimestamp, kMultiple};
    bool text = false;
    {
        std::lock_guard guard(lock_);
        if (!owned_) {
            return {};
        }
        for (const auto& [type, bytes] : owned_->data) {
            names.push_back(type);
            text = text || type == pasteboardtype::kString;
        }
        for (const auto& type : owned_->providedTypes) {
            names.push_back(type);
            text = text || type == pasteboardtype::kString;
        }
    }
    // Text is also offered under its common X names; dataFor maps each of these back to the stored
    // text.
    if (text) {
        for (const char* alias : {kUTF8, kText, "STRING", kPlain}) {
            names.emplace_back(alias);
        }
    }
    std::vector<xcb_atom_t> out;
    for (const auto& name : names) {
        // STRING is predefined by the protocol and needs no lookup.
        xcb_atom_t value = name == "STRING" ? xcb_atom_t{XCB_ATOM_STRING} : atom(name);
        // An alias may also be stored as a type of its own, so repeated atoms are dropped.
        if (value != XCB_ATOM_NONE && std::find(out.begin(), out.end(), value) == out.end()) {
            out.push_back(value);
        }
    }
    return out;
}

std::optional<std::pair<std::shared_ptr<const PasteboardBytes>, xcb_atom_t>> X11Pasteboard::dataFor(
    xcb_atom_t target) {
    // Finds the bytes for a requested target together with the type atom to label them with. It
    // may call the provider, so it must be entered without lock_.
    auto name = target == XCB_ATOM_STRING ? std::optional<std::string>("STRING") : atomName(target);
    if (!name) {
        return std::nullopt;
    }
    std::shared_ptr<PasteboardDataProvider> provider;
    std::uint64_t generation = 0;
    std::string wanted = *name;
    enum class Form { asIs, utf8, latin1 } form = Form::asIs;
    {
        std::lock_guard guard(lock_);
        if (!owned_) {
            return std::nullopt;
        }
        auto find = [&](const std::string& type) -> const PasteboardBytes* {
            for (const auto& [stored, bytes] : owned_->data) {
                if (stored == type) {
                    return &bytes;
                }
            }
            return nullptr;
        };
        auto provides = [&](const std::string& type) {
            return std::find(owned_->providedTypes.begin(), owned_->providedTypes.end(), type) !=
                   owned_->providedTypes.end();
        };
        // The exact name is tried before the aliases: contents that carry their own text/plain
        // entry are served from it and not from the general text.
        if (!find(wanted) && !provides(wanted)) {
            // The legacy and alias names of the text type.
            const std::string text(pasteboardtype::kString);
            bool alias = wanted == kUTF8 || wanted == kText || wanted == "STRING" || wanted == kPlain;
            if (!alias || (!find(text) && !provides(text))) {
                return std::nullopt;
            }
            // The utf8 form hands out the stored bytes unchanged; only STRING needs a conversion.
            form = wanted == "STRING" ? Form::latin1 : Form::utf8;
            wanted = text;
        }
        if (const auto* bytes = find(wanted)) {
            auto data =
                std::make_shared<const PasteboardBytes>(form == Form::latin1 ? latin1(*bytes) : *bytes);
            auto utf8 = atoms_.find(kUTF8);
            // TEXT leaves the encoding to the owner, so the reply names UTF8_STRING as the actual
            // type. Other targets are labelled with the target itself.
            xcb_atom_t type = *name == kText && utf8 != atoms_.end() ? utf8->second : target;
            return std::pair{data, type};
        }
        // Reached only for a promised type without data. providedTypes is filled only together
        // with a provider, so the pointer is not null here.
        provider = owned_->provider;
        generation = generation_;
    }
    // Lazily provided: ask the provider now, without the lock (it calls the sink, which takes it).
    Sink sink(*this, generation, wanted);
    provider->provideData(sink, wanted);
    if (!sink.supplied) {
        return std::nullopt;
    }
    // The sink stored the data under the wanted type, so this second pass finds it and applies the
    // form. For a STRING request on promised text, the first pass fetches the text and the second
    // converts it to Latin-1.
    return dataFor(target);
}

// Writes the requested data to a property of the requestor and then reports the result. A refusal
// is reported too, since the requestor would otherwise wait until its own timeout.
void X11Pasteboard::answer(const xcb_selection_request_event_t& request) {
    std::shared_ptr<X11Connection> x;
    xcb_window_t window;
    {
        std::lock_guard guard(lock_);
        x = x_;
        window = window_;
    }
    if (!x) {
        return;
    }
    xcb_connection_t* c = x->get();
    // Older clients may leave the property as None; by convention the target atom then names the
    // property.
    xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    bool given = false;
    // Requests for another selection, or addressed to a window we no longer use, fall through to
    // the refusal below.
    if (request.owner == window && request.selection == atom(kClipboard)) {
        if (request.target == atom(kTargets)) {
            auto list = targets();
            if (!list.empty()) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
                given = true;
            }
        } else if (request.target == atom(kTimestamp)) {
            xcb_timestamp_t since;
            {
                std::lock_guard guard(lock_);
                since = ownedSince_;
                given = owned_.has_value();
            }
            if (given) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                                    32, 1, &since);
            }
        } else if (request.target == atom(kMultiple) && request.property != XCB_ATOM_NONE) {
            // Pairs of (target, property); a pair we cannot give gets None as its property.
            XcbReply<xcb_get_property_reply_t> pairs(xcb_get_property_reply(
                c, xcb_get_property(c, 0, request.requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                nullptr));
            // Only 32-bit data can be a list of atoms.
            if (pairs && pairs->format == 32) {
                auto count = static_cast<std::size_t>(xcb_get_property_value_length(pairs.get())) / 4;
                const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(pairs.get()));
                // The reply is read-only, so the pairs are copied and failed ones are marked in
                // the copy.
                std::vector<xcb_atom_t> answered(values, values + count);
                // A single atom left over at the end has no property to go with it and is skipped.
                for (std::size_t at = 0; at + 1 < answered.size(); at += 2) {
                    auto found = dataFor(answered[at]);
                    // Data that would need an INCR transfer is refused inside MULTIPLE, so each
                    // pair that is given is complete when the notice goes out.
                    if (!found || found->first->size() > incrThreshold_) {
                        answered[at + 1] = XCB_ATOM_NONE;
                        continue;
                    }
                    put(request.requestor, answered[at + 1], found->second, found->first);
                }
                // The list is written back so that the requestor can see which pairs failed.
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, atom(kAtomPair),
                                    32, static_cast<std::uint32_t>(answered.size()), answered.data());
                given = true;
            }
        } else if (auto found = dataFor(request.target)) {
            given = put(request.requestor, property, found->second, found->first);
        }
    }
    // Sent after the property was written, because the requestor reads the property as soon as
    // this notice arrives.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : xcb_atom_t{XCB_ATOM_NONE};
    // An empty event mask sends the event to the client that created the requestor window,
    // whatever events it has selected.
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
}

// Stores the data in the requestor's property, whole or as the start of an INCR transfer; true
// means that one of the two was begun. With a threshold of 131070, 100000 bytes go out at once and
// 200000 bytes in chunks.
bool X11Pasteboard::put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                        std::shared_ptr<const PasteboardBytes> data) {
    std::shared_ptr<X11Connection> x;
    std::size_t threshold;
    {
        std::lock_guard guard(lock_);
        x = x_;
        threshold = incrThreshold_;
    }
    xcb_connection_t* c = x->get();
    if (data->size() <= threshold) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            static_cast<std::uint32_t>(data->size()), data->data());
        return true;
    }
    // INCR: announce the size, then one chunk each time the requestor deleted the previous one.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Deletions on a window of another client are reported only after we select them. This comes
    // before the announcement so that the first deletion cannot be missed.
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    // The announced size is a lower bound for the receiver, so larger data may be capped to what
    // 32 bits hold.
    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    {
        std::lock_guard guard(lock_);
        // Registered before the announcement, so the deletion that answers it finds the entry. A
        // new transfer to the same window and property replaces the old one and starts at offset
        // 0.
        transfers_[{requestor, property}] = Transfer{type, std::move(data), 0, Clock::now()};
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atom(kIncr), 32, 1, &size);
    return true;
}

void X11Pasteboard::continueTransfer(xcb_window_t requestor, xcb_atom_t property) {
    std::shared_ptr<X11Connection> x;
    xcb_atom_t type;
    std::shared_ptr<const PasteboardBytes> data;
    std::size_t offset;
    std::size_t length;
    {
        std::lock_guard guard(lock_);
        auto found = transfers_.find({requestor, property});
        // Property deletions that have nothing to do with a transfer, or that belong to an expired
        // one, end here.
        if (found == transfers_.end()) {
            return;
        }
        x = x_;
        Transfer& transfer = found->second;
        type = transfer.type;
        // The shared pointer keeps the bytes alive after the lock is released, even if the entry
        // is erased or the clipboard contents are replaced during the transfer.
        data = transfer.data;
        offset = transfer.offset;
        // 2.5 MiB go out as 1048576, 1048576 and 524288 bytes; the next deletion finds nothing
        // left and gives length 0.
        length = std::min(chunkBytes, data->size() - offset);
        transfer.offset += length;
        // Each chunk the requestor takes restarts the idle time that onEvent checks.
        transfer.touched = Clock::now();
        if (length == 0) {
            transfers_.erase(found);  // the empty chunk below ends the transfer
        }
    }
    xcb_connection_t* c = x->get();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                        static_cast<std::uint32_t>(length), data->data() + offset);
    // The transfer is over, so notices from the requestor's window are no longer wanted.
    if (length == 0) {
        std::uint32_t none = 0;
        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &none);
    }
    xcb_flush(c);
}

// ---- Outliving the helper -------------------------------------------------------------------------

void X11Pasteboard::keepContents(std::chrono::seconds cap) {
    if (!ownsContents()) {
        return;  // never opens a connection for a clipboard it was not given
    }
    auto x = ensure();
    if (!x) {
        return;
    }
    // Contents another program has already replaced (its notice not handled yet) are not ours to hand on:
    // a manager saving them would overwrite that program's clipboard.
    xcb_window_t window;
    {
        std::lock_guard guard(lock_);
        window = window_;
    }
    // A server that does not answer is treated like a lost selection, so the contents are dropped
    // in that case as well.
    if (currentOwner(x) != window) {
        std::lock_guard guard(lock_);
        owned_.reset();
        ++generation_;
        return;
    }
    xcb_connection_t* c = x->get();
    xcb_atom_t manager = atom(kManager);
    XcbReply<xcb_get_selection_owner_reply_t> managerOwner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr));
    if (managerOwner && managerOwner->owner != XCB_WINDOW_NONE) {
        // The manager reads every target from us (still answered on the event thread) and then owns the
        // selection itself.
        auto list = targets();
        xcb_atom_t property = atom(kSaveProperty);
        xcb_atom_t save = atom(kSaveTargets);
        {
            // Cleared before the request, so an answer left from an earlier save cannot end the
            // wait below.
            std::lock_guard guard(lock_);
            saved_.reset();
        }
        // The property named in a SAVE_TARGETS request lists the targets the manager should save.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        xcb_convert_selection(c, window, manager, save, property, XCB_CURRENT_TIME);
        xcb_flush(c);
        std::unique_lock guard(lock_);
        // The wait releases lock_, which the event thread needs to answer the manager's requests
        // in the meantime. A refusal or a timeout continues with the loop below.
        if (changed_.wait_for(guard, saveTimeout, [&] { return saved_.has_value(); }) && *saved_) {
            return;
        }
    }
    // No manager took them: stay their owner until someone else takes the selection, the display goes
    // away, or the cap has passed.
    auto until = Clock::now() + cap;
    std::unique_lock guard(lock_);
    // owned_ becomes empty when onEvent handles the loss of the selection.
    while (owned_ && Clock::now() < until && x->healthy()) {
        // Nothing here signals changed_ when the connection breaks, so the wait is cut into steps
        // of one second to look at its health and at the cap. The cap may be exceeded by up to one
        // step.
        changed_.wait_for(guard, std::chrono::seconds(1));
    }
}

}  // namespace vek
