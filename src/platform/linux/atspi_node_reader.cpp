#include "platform/linux/atspi_node_reader.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/linux/atspi_actions.h"
#include "platform/linux/atspi_cells_in_view.h"
#include "platform/linux/atspi_roles.h"
#include "platform/linux/atspi_window_relative.h"
#include "platform/linux/dbus_wire.h"

namespace vek {

unsigned atspiinterface::fromName(const char* name) {
    if (std::strcmp(name, "org.a11y.atspi.Component") == 0)
        return kComponent;
    if (std::strcmp(name, "org.a11y.atspi.Action") == 0)
        return kAction;
    if (std::strcmp(name, "org.a11y.atspi.Text") == 0)
        return kText;
    if (std::strcmp(name, "org.a11y.atspi.EditableText") == 0)
        return kEditableText;
    if (std::strcmp(name, "org.a11y.atspi.Value") == 0)
        return kValue;
    if (std::strcmp(name, "org.a11y.atspi.Hyperlink") == 0)
        return kHyperlink;
    if (std::strcmp(name, "org.a11y.atspi.Table") == 0)
        return kTable;
    return 0;
}

namespace {

GVariantPtr sunk(GVariant* value) {
    return GVariantPtr(g_variant_ref_sink(value));
}

AtspiCall callOn(const AtspiRef& ref, const char* interface, const char* method, GVariant* arguments,
                 const char* replyType) {
    AtspiCall call;
    call.destination = ref.bus;
    call.path = ref.path;
    call.interface = interface;
    call.method = method;
    if (arguments != nullptr) {
        call.arguments = sunk(arguments);
    }
    call.replyType = replyType ? G_VARIANT_TYPE(replyType) : nullptr;
    return call;
}

AtspiRef refOf(GVariant* pair) {
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(pair, "(&s&o)", &bus, &path);
    return AtspiRef{bus, path};
}

std::uint64_t statesOf(GVariant* array) {
    std::uint64_t states = 0;
    gsize count = 0;
    const auto* words =
        static_cast<const guint32*>(g_variant_get_fixed_array(array, &count, sizeof(guint32)));
    if (count > 0)
        states |= words[0];
    if (count > 1)
        states |= static_cast<std::uint64_t>(words[1]) << 32;
    return states;
}

unsigned interfacesOf(GVariant* array) {
    unsigned interfaces = 0;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, array);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iterator, "&s", &name)) {
        interfaces |= atspiinterface::fromName(name);
    }
    return interfaces;
}

// The Accessible properties, each read with its own Properties.Get: Qt 5 crashes on a Properties.GetAll of
// this interface (the application dies with a segmentation fault), and Get is what every client library
// asks, so every toolkit answers it.
enum class Property { name, description, parent, childCount, accessibleId, attributes };
constexpr Property kStructureProperties[] = {Property::name,         Property::description,
                                             Property::parent,       Property::childCount,
                                             Property::accessibleId, Property::attributes};

const char* propertyName(Property property) {
    switch (property) {
        case Property::name:
            return "Name";
        case Property::description:
            return "Description";
        case Property::parent:
            return "Parent";
        case Property::childCount:
            return "ChildCount";
        case Property::accessibleId:
            return "AccessibleId";
        case Property::attributes:
            return "Attributes";
    }
    return "";
}

// Arguments that never change are built once and shared (a GVariant is immutable and counted atomically):
// building one per call cost the helper about as much as marshalling the call.
GVariant* kept(const char* format, auto... values) {
    return g_variant_ref_sink(g_variant_new(format, values...));
}

AtspiCall propertyCall(const AtspiRef& ref, Property property) {
    static const auto arguments = [] {
        std::array<GVariant*, std::size(kStructureProperties)> made{};
        for (Property each : kStructureProperties) {
            made[static_cast<std::size_t>(each)] =
                kept("(ss)", "org.a11y.atspi.Accessible", propertyName(each));
        }
        return made;
    }();
    return callOn(ref, "org.freedesktop.DBus.Properties", "Get",
                  arguments[static_cast<std::size_t>(property)], "(v)");
}

void takeProperty(AtspiNode& node, Property property, GVariant* reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    switch (property) {
        case Property::name:
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                node.name = g_variant_get_string(value, nullptr);
            break;
        case Property::description:
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                node.description = g_variant_get_string(value, nullptr);
            break;
        case Property::parent:
            if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
                AtspiRef parent = refOf(value);
                if (parent.path != "/org/a11y/atspi/null") {
                    node.parent = parent;
                }
            }
            break;
        case Property::childCount:
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
                node.childCount = g_variant_get_int32(value);
            break;
        case Property::accessibleId:
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                node.accessibleId = g_variant_get_string(value, nullptr);
            break;
        case Property::attributes:
            if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{ss}"))) {
                GVariantIter entries;
                g_variant_iter_init(&entries, value);
                const gchar* key = nullptr;
                const gchar* text = nullptr;
                while (g_variant_iter_next(&entries, "{&s&s}", &key, &text)) {
                    node.attributes.emplace(key, text);
                }
            }
            break;
    }
    g_variant_unref(value);
}

// A failed part that fails the whole object: it is gone, the bus is, or the time ran out. Anything else
// (a property or interface the toolkit lacks) leaves that fact absent.
bool failsObject(AXError error) {
    return error == axerror::kInvalidElement || error == axerror::kCannotComplete ||
           error == axerror::kAPIDisabled;
}

// Entries carry their placeholder as an object attribute.
bool wantsAttributes(const AtspiNode& node) {
    switch (node.role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_SPIN_BUTTON:
        case ATSPI_ROLE_COMBO_BOX:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool AtspiNodeReader::countsUnreliably(std::uint32_t role) {
    switch (role) {
        case ATSPI_ROLE_MENU:
        case ATSPI_ROLE_MENU_BAR:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
        case ATSPI_ROLE_TEAROFF_MENU_ITEM:
        case ATSPI_ROLE_POPUP_MENU:
        case ATSPI_ROLE_COMBO_BOX:
            return true;
        default:
            return false;
    }
}

bool AtspiNodeReader::windowRelative(const std::string& bus, int timeoutMs) {
    if (auto known = windowRelative_.find(bus); known != windowRelative_.end()) {
        return known->second;
    }
    std::vector<AtspiCall> calls;
    const AtspiRef root{bus, "/org/a11y/atspi/accessible/root"};
    for (const char* property : {"ToolkitName", "Version"}) {
        calls.push_back(callOn(root, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.atspi.Application", property), "(v)"));
    }
    std::vector<AtspiReply> replies = bus_.run(calls, timeoutMs);
    std::string facts[2];
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].error == axerror::kCannotComplete || replies[i].error == axerror::kAPIDisabled) {
            return false;  // asked again next time
        }
        if (replies[i].error != axerror::kSuccess) {
            continue;
        }
        GVariant* inner = nullptr;
        g_variant_get(replies[i].value.get(), "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
            facts[i] = g_variant_get_string(inner, nullptr);
        }
        g_variant_unref(inner);
    }
    const bool relative = reportsWindowRelativeExtents(facts[0], facts[1]);
    windowRelative_.emplace(bus, relative);
    return relative;
}

bool AtspiNodeReader::childrenByIndex(const AtspiNode& node) {
    return node.has(ATSPI_STATE_MANAGES_DESCENDANTS) || node.childCount > kMaxChildren || node.childCount < 0;
}

std::vector<std::optional<std::uint64_t>> AtspiNodeReader::states(const std::vector<AtspiRef>& refs,
                                                                  int timeoutMs) {
    std::vector<AtspiCall> calls;
    calls.reserve(refs.size());
    for (const AtspiRef& ref : refs) {
        calls.push_back(callOn(ref, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"));
    }
    std::vector<AtspiReply> replies = bus_.run(calls, timeoutMs);
    std::vector<std::optional<std::uint64_t>> states(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (replies[i].error == axerror::kSuccess) {
            GVariant* array = g_variant_get_child_value(replies[i].value.get(), 0);
            states[i] = statesOf(array);
            g_variant_unref(array);
        }
    }
    return states;
}

std::vector<AtspiNodeReader::Result> AtspiNodeReader::read(const std::vector<AtspiRef>& refs, int timeoutMs,
                                                           std::int32_t longestListed) {
    std::vector<Result> results(refs.size());
    constexpr std::size_t kMethods = 3;
    constexpr std::size_t kPerObject = kMethods + std::size(kStructureProperties);
    std::vector<AtspiCall> calls;
    calls.reserve(refs.size() * kPerObject);
    for (const AtspiRef& ref : refs) {
        calls.push_back(callOn(ref, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)"));
        calls.push_back(callOn(ref, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"));
        calls.push_back(callOn(ref, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)"));
        for (Property property : kStructureProperties) {
            calls.push_back(propertyCall(ref, property));
        }
    }
    std::vector<AtspiReply> replies = bus_.run(calls, timeoutMs);
    std::vector<AtspiNode*> ready;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        Result& result = results[i];
        result.node.ref = refs[i];
        AtspiReply* reply = &replies[i * kPerObject];
        for (std::size_t part = 0; part < kPerObject; ++part) {
            if (reply[part].error != axerror::kSuccess &&
                (part < kMethods || failsObject(reply[part].error))) {
                result.error = reply[part].error;
            }
        }
        if (result.error != axerror::kSuccess) {
            continue;
        }
        g_variant_get(reply[0].value.get(), "(u)", &result.node.role);
        GVariant* states = g_variant_get_child_value(reply[1].value.get(), 0);
        result.node.states = statesOf(states);
        g_variant_unref(states);
        GVariant* interfaces = g_variant_get_child_value(reply[2].value.get(), 0);
        result.node.interfaces = interfacesOf(interfaces);
        g_variant_unref(interfaces);
        for (std::size_t k = 0; k < std::size(kStructureProperties); ++k) {
            if (reply[kMethods + k].error == axerror::kSuccess) {
                takeProperty(result.node, kStructureProperties[k], reply[kMethods + k].value.get());
            }
        }
        // A defunct object is gone, whatever it still answers.
        if (result.node.has(ATSPI_STATE_DEFUNCT)) {
            result.error = axerror::kInvalidElement;
            continue;
        }
        ready.push_back(&result.node);
    }
    std::vector<AXError> errors = detail(ready, timeoutMs, false, longestListed);
    for (std::size_t i = 0, j = 0; i < results.size(); ++i) {
        if (j < ready.size() && &results[i].node == ready[j]) {
            if (errors[j] != axerror::kSuccess) {
                results[i].error = errors[j];
            }
            ++j;
        }
    }
    return results;
}

namespace {

// Where GetActions cannot be trusted (atspiActionsNeedNaming), the count (NActions) and each action's
// name and key binding are asked one by one, in two bursts more: Chromium and Firefox answer those
// correctly.
void readActionsOneByOne(AtspiBus& bus, const std::vector<AtspiNode*>& nodes, int timeoutMs) {
    std::vector<AtspiNode*> doubtful;
    std::vector<AtspiCall> counts;
    for (AtspiNode* node : nodes) {
        if (!(node->interfaces & atspiinterface::kAction)) {
            continue;
        }
        if (atspiActionsNeedNaming(node->actions)) {
            doubtful.push_back(node);
            counts.push_back(callOn(node->ref, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.atspi.Action", "NActions"), "(v)"));
        }
    }
    if (doubtful.empty()) {
        return;
    }
    std::vector<AtspiReply> countReplies = bus.run(counts, timeoutMs);
    std::vector<AtspiCall> calls;
    std::vector<std::pair<AtspiNode*, gint32>> asked;
    for (std::size_t k = 0; k < doubtful.size(); ++k) {
        gint32 count = 0;
        if (countReplies[k].error == axerror::kSuccess) {
            GVariant* inner = nullptr;
            g_variant_get(countReplies[k].value.get(), "(v)", &inner);
            if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
                count = std::min(g_variant_get_int32(inner), 32);
            }
            g_variant_unref(inner);
        }
        for (gint32 i = 0; i < count; ++i) {
            calls.push_back(
                callOn(doubtful[k]->ref, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", i), "(s)"));
            calls.push_back(callOn(doubtful[k]->ref, "org.a11y.atspi.Action", "GetKeyBinding",
                                   g_variant_new("(i)", i), "(s)"));
            asked.emplace_back(doubtful[k], i);
        }
    }
    std::vector<AtspiReply> replies = calls.empty() ? std::vector<AtspiReply>() : bus.run(calls, timeoutMs);
    for (AtspiNode* node : doubtful) {
        node->actions.clear();
    }
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const gchar* name = "";
        const gchar* binding = "";
        if (replies[2 * k].error == axerror::kSuccess) {
            g_variant_get(replies[2 * k].value.get(), "(&s)", &name);
        }
        if (replies[2 * k + 1].error == axerror::kSuccess) {
            g_variant_get(replies[2 * k + 1].value.get(), "(&s)", &binding);
        }
        if (!atspiActionUnnamed(name)) {
            asked[k].first->actions.emplace_back(name, binding);
        }
    }
}

}  // namespace

std::vector<AXError> AtspiNodeReader::detail(const std::vector<AtspiNode*>& nodes, int timeoutMs,
                                             bool withProperties, std::int32_t longestListed) {
    std::unique_ptr<Detailing> started = startDetail(nodes, timeoutMs, withProperties, false, longestListed);
    return finishDetail(*started, timeoutMs);
}

bool AtspiNodeReader::rarelyIndexed(const AtspiNode& node) {
    using namespace atspiinterface;
    const bool selectableText = (node.interfaces & kText) &&
                                (node.has(ATSPI_STATE_EDITABLE) || node.has(ATSPI_STATE_SELECTABLE_TEXT));
    return !(node.interfaces & (kAction | kValue | kEditableText | kTable)) && !selectableText &&
           !isAtspiWindowRole(node.role);
}

std::unique_ptr<AtspiNodeReader::Detailing> AtspiNodeReader::startDetail(const std::vector<AtspiNode*>& nodes,
                                                                         int timeoutMs, bool withProperties,
                                                                         bool deferExtents,
                                                                         std::int32_t longestListed) {
    auto detailing = std::make_unique<Detailing>();
    detailing->nodes = nodes;
    std::vector<AtspiCall> calls;
    std::vector<Detailing::Planned>& plan = detailing->plan;
    auto add = [&](std::size_t node, Detailing::Part part, AtspiCall call) {
        call.keepWire = true;
        calls.push_back(std::move(call));
        plan.push_back({node, part});
    };
    using enum Detailing::Part;
    static GVariant* const wholeText = kept("(ii)", 0, -1);
    static GVariant* const first = kept("(i)", 0);
    static GVariant* const caretOffset = kept("(ss)", "org.a11y.atspi.Text", "CaretOffset");
    static GVariant* const currentValue = kept("(ss)", "org.a11y.atspi.Value", "CurrentValue");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const AtspiNode& node = *nodes[i];
        const AtspiRef& ref = node.ref;
        if (withProperties) {
            add(i, kIdentifier, propertyCall(ref, Property::accessibleId));
        }
        if (withProperties && (countsUnreliably(node.role) || node.has(ATSPI_STATE_MANAGES_DESCENDANTS))) {
            add(i, kChildCount, propertyCall(ref, Property::childCount));
        }
        if (wantsAttributes(node)) {
            add(i, kAttributes,
                callOn(ref, "org.a11y.atspi.Accessible", "GetAttributes", nullptr, "(a{ss})"));
        }
        // Asked even when the count says none (unless the tree cache showed a leaf): a toolkit may
        // count the children of a closed menu as none while the menu itself lists them.
        if (!node.children && !childrenByIndex(node) && node.childCount <= longestListed) {
            add(i, kChildren, callOn(ref, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))"));
        }
        if (deferExtents && (node.interfaces & atspiinterface::kComponent) && rarelyIndexed(node)) {
            nodes[i]->extentsDeferred = true;
        } else if (node.interfaces & atspiinterface::kComponent) {
            add(i, kExtents, extentsCall(ref, timeoutMs));
        }
        if (node.interfaces & atspiinterface::kAction) {
            add(i, kActions, callOn(ref, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))"));
        }
        if ((node.interfaces & atspiinterface::kText) && node.role != ATSPI_ROLE_PASSWORD_TEXT) {
            add(i, kText, callOn(ref, "org.a11y.atspi.Text", "GetText", wholeText, "(s)"));
        }
        // Only text that can be edited or selected shows a selection.
        if ((node.interfaces & atspiinterface::kText) && node.role != ATSPI_ROLE_PASSWORD_TEXT &&
            (node.has(ATSPI_STATE_EDITABLE) || node.has(ATSPI_STATE_SELECTABLE_TEXT))) {
            add(i, kSelections, callOn(ref, "org.a11y.atspi.Text", "GetNSelections", nullptr, "(i)"));
            add(i, kSelection, callOn(ref, "org.a11y.atspi.Text", "GetSelection", first, "(ii)"));
            add(i, kCaret, callOn(ref, "org.freedesktop.DBus.Properties", "Get", caretOffset, "(v)"));
        }
        if (node.interfaces & atspiinterface::kValue) {
            add(i, kValue, callOn(ref, "org.freedesktop.DBus.Properties", "Get", currentValue, "(v)"));
        }
        if ((node.interfaces & atspiinterface::kHyperlink) || node.role == ATSPI_ROLE_LINK) {
            add(i, kURI, callOn(ref, "org.a11y.atspi.Hyperlink", "GetURI", first, "(s)"));
        }
    }
    detailing->burst = bus_.start(std::move(calls), timeoutMs);
    return detailing;
}

namespace {

// A reply's body for dbuswire::Reader: as it came over a direct connection, or marshalled from the value
// GDBus made of it, so that one decoder serves both ways.
std::optional<AtspiWireBody> wireBodyOf(AtspiReply& reply) {
    if (reply.wire) {
        return std::move(reply.wire);
    }
    if (!reply.value) {
        return std::nullopt;
    }
    AtspiWireBody body;
    std::optional<std::string> bytes = dbuswire::wireBodyOf(reply.value.get(), body.littleEndian);
    if (!bytes) {
        return std::nullopt;
    }
    body.bytes = std::move(*bytes);
    return body;
}

// Reads a property's variant of the type the signature `type` names; false (nothing read) for another type.
bool variantOf(dbuswire::Reader& in, char type) {
    const std::string signature = in.signature();
    return in.ok() && signature.size() == 1 && signature[0] == type;
}

}  // namespace

void AtspiNodeReader::takeDetail(AtspiNode& node, Detailing::Part part, dbuswire::Reader& in,
                                 std::int32_t& selectionCount,
                                 std::optional<std::pair<std::int32_t, std::int32_t>>& firstSelection) {
    // Each fact is kept only when its whole reply read well: a reply of another shape leaves it absent,
    // as a property or interface the toolkit lacks does.
    using enum Detailing::Part;
    switch (part) {
        case kChildCount:
            if (variantOf(in, 'i')) {
                const std::int32_t count = in.i32();
                if (in.ok()) {
                    node.childCount = count;
                }
            }
            break;
        case kIdentifier:
            if (variantOf(in, 's')) {
                std::string id = in.string();
                if (in.ok()) {
                    node.accessibleId = std::move(id);
                }
            }
            break;
        case kAttributes: {
            std::map<std::string, std::string> read;
            const std::size_t end = in.arrayEnd(8);
            while (in.ok() && in.position() < end) {
                in.align(8);
                std::string key = in.string();
                std::string text = in.string();
                read.insert_or_assign(std::move(key), std::move(text));
            }
            if (in.ok() && in.position() == end) {
                for (auto& [key, text] : read) {
                    node.attributes.insert_or_assign(key, std::move(text));
                }
            }
            break;
        }
        case kChildren: {
            std::vector<AtspiRef> children;
            const std::size_t end = in.arrayEnd(8);
            while (in.ok() && in.position() < end) {
                in.align(8);
                AtspiRef child;
                child.bus = in.string();
                child.path = in.string();
                if (children.size() < static_cast<std::size_t>(kMaxChildren)) {
                    children.push_back(std::move(child));
                }
            }
            // GTK lists no children for a menu that was never opened, yet counts them and hands them out
            // by index: then they are read by index.
            if (!in.ok() || in.position() != end || (children.empty() && node.childCount > 0)) {
                break;
            }
            node.children = std::move(children);
            break;
        }
        case kExtents: {
            in.align(8);
            const std::int32_t x = in.i32(), y = in.i32(), width = in.i32(), height = in.i32();
            if (in.ok()) {
                node.screenOrigin = std::pair{x, y};
                node.extentSize = std::pair{width, height};
            }
            break;
        }
        case kActions: {
            std::vector<std::pair<std::string, std::string>> actions;
            const std::size_t end = in.arrayEnd(8);
            while (in.ok() && in.position() < end) {
                in.align(8);
                std::string name = in.string();
                in.string();  // the description
                std::string binding = in.string();
                actions.emplace_back(std::move(name), std::move(binding));
            }
            if (in.ok() && in.position() == end) {
                node.actions.insert(node.actions.end(), std::make_move_iterator(actions.begin()),
                                    std::make_move_iterator(actions.end()));
            }
            break;
        }
        case kText: {
            std::string text = in.string();
            if (in.ok()) {
                node.text = std::move(text);
            }
            break;
        }
        case kSelections: {
            const std::int32_t count = in.i32();
            if (in.ok()) {
                selectionCount = count;
            }
            break;
        }
        case kSelection: {
            const std::int32_t start = in.i32(), end = in.i32();
            if (in.ok()) {
                firstSelection = std::pair{start, end};
            }
            break;
        }
        case kCaret:
            if (variantOf(in, 'i')) {
                const std::int32_t caret = in.i32();
                if (in.ok()) {
                    node.caret = caret;
                }
            }
            break;
        case kValue:
            if (variantOf(in, 'd')) {
                const double value = in.f64();
                if (in.ok()) {
                    node.value = value;
                }
            }
            break;
        case kURI: {
            std::string uri = in.string();
            if (in.ok() && !uri.empty()) {
                node.uri = std::move(uri);
            }
            break;
        }
    }
}

AtspiCall AtspiNodeReader::extentsCall(const AtspiRef& ref, int timeoutMs) {
    static GVariant* const onScreen = kept("(u)", atspicoordinates::kScreen);
    static GVariant* const inWindow = kept("(u)", atspicoordinates::kWindow);
    return callOn(ref, "org.a11y.atspi.Component", "GetExtents",
                  windowRelative(ref.bus, timeoutMs) ? inWindow : onScreen, "((iiii))");
}

AXError AtspiNodeReader::readExtents(AtspiNode& node, int timeoutMs) {
    AtspiCall call = extentsCall(node.ref, timeoutMs);
    call.keepWire = true;
    std::vector<AtspiCall> calls;
    calls.push_back(std::move(call));
    AtspiReply reply = std::move(bus_.run(calls, timeoutMs).front());
    if (reply.error != axerror::kSuccess) {
        // As in a burst: what the object lacks is absent; its being gone, or the time running out, fails.
        if (failsObject(reply.error)) {
            return reply.error;
        }
        node.extentsDeferred = false;
        return axerror::kSuccess;
    }
    node.extentsDeferred = false;
    if (std::optional<AtspiWireBody> body = wireBodyOf(reply)) {
        dbuswire::Reader in(body->bytes, body->littleEndian);
        std::int32_t unused = 0;
        std::optional<std::pair<std::int32_t, std::int32_t>> none;
        takeDetail(node, Detailing::Part::kExtents, in, unused, none);
    }
    return axerror::kSuccess;
}

std::vector<AXError> AtspiNodeReader::finishDetail(Detailing& detailing, int timeoutMs) {
    using enum Detailing::Part;
    const std::vector<AtspiNode*>& nodes = detailing.nodes;
    const std::vector<Detailing::Planned>& plan = detailing.plan;
    std::vector<AtspiReply> replies = bus_.finish(*detailing.burst);
    detailing.burst.reset();
    std::vector<AXError> errors(nodes.size(), axerror::kSuccess);
    std::vector<std::int32_t> selectionCounts(nodes.size(), 0);
    std::vector<std::optional<std::pair<std::int32_t, std::int32_t>>> firstSelection(nodes.size());
    for (std::size_t k = 0; k < plan.size(); ++k) {
        AtspiNode& node = *nodes[plan[k].node];
        AtspiReply& reply = replies[k];
        if (reply.error != axerror::kSuccess) {
            // What an object lacks is simply absent; the object being gone, the bus or a timeout fails it.
            if (failsObject(reply.error)) {
                errors[plan[k].node] = reply.error;
            }
            continue;
        }
        std::optional<AtspiWireBody> body = wireBodyOf(reply);
        if (!body) {
            continue;
        }
        dbuswire::Reader in(body->bytes, body->littleEndian);
        const std::size_t selection = plan[k].node;
        takeDetail(node, plan[k].part, in, selectionCounts[selection], firstSelection[selection]);
    }
    readActionsOneByOne(bus_, nodes, timeoutMs);
    readMissingKeyBindings(nodes, errors, timeoutMs);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (selectionCounts[i] > 0 && firstSelection[i]) {
            nodes[i]->selection = firstSelection[i];
        }
        nodes[i]->detailed = errors[i] == axerror::kSuccess;
    }
    return errors;
}

void AtspiNodeReader::readMissingKeyBindings(const std::vector<AtspiNode*>& nodes,
                                             const std::vector<AXError>& errors, int timeoutMs) {
    // Qt lists a menu item's actions without their key bindings (GetActions answers "" where GetKeyBinding
    // answers "Ctrl+V"), and a menu item's shortcut is how the Paste command is found: menu items whose
    // actions all came without one ask for each binding, all of them in one more burst.
    std::vector<AtspiCall> calls;
    std::vector<std::pair<std::size_t, std::size_t>> asked;  // node, action
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        AtspiNode& node = *nodes[i];
        const bool menuItem = node.role == ATSPI_ROLE_MENU_ITEM || node.role == ATSPI_ROLE_CHECK_MENU_ITEM ||
                              node.role == ATSPI_ROLE_RADIO_MENU_ITEM;
        if (errors[i] != axerror::kSuccess || !menuItem ||
            std::any_of(node.actions.begin(), node.actions.end(),
                        [](const auto& action) { return !action.second.empty(); })) {
            continue;
        }
        for (std::size_t action = 0; action < node.actions.size(); ++action) {
            calls.push_back(callOn(node.ref, "org.a11y.atspi.Action", "GetKeyBinding",
                                   g_variant_new("(i)", static_cast<gint32>(action)), "(s)"));
            asked.emplace_back(i, action);
        }
    }
    if (calls.empty()) {
        return;
    }
    std::vector<AtspiReply> replies = bus_.run(calls, timeoutMs);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        if (replies[k].error != axerror::kSuccess) {
            continue;  // the binding stays unknown; the object's own failures show on its next read
        }
        const gchar* binding = nullptr;
        g_variant_get(replies[k].value.get(), "(&s)", &binding);
        nodes[asked[k].first]->actions[asked[k].second].second = binding;
    }
}

namespace {

constexpr const char* kCacheItemsSignature = "a((so)(so)(so)iiassusau)";

// The cache's items decoded straight from the wire: a GVariant per field of thousands of items cost more
// than the application took to send them.
std::optional<std::vector<AtspiNode>> itemsFromWire(const AtspiWireBody& body) {
    if (body.signature != kCacheItemsSignature) {
        return std::nullopt;
    }
    dbuswire::Reader in(body.bytes, body.littleEndian);
    std::vector<AtspiNode> nodes;
    const std::size_t end = in.arrayEnd(8);
    while (in.ok() && in.position() < end) {
        AtspiNode node;
        in.align(8);
        in.align(8);
        node.ref.bus = in.string();
        node.ref.path = in.string();
        in.align(8);
        in.string();  // the application
        in.string();
        in.align(8);
        AtspiRef parent;
        parent.bus = in.string();
        parent.path = in.string();
        if (parent.path != "/org/a11y/atspi/null") {
            node.parent = std::move(parent);
        }
        node.indexInParent = in.i32();
        node.childCount = in.i32();
        const std::size_t interfacesEnd = in.arrayEnd(4);
        while (in.ok() && in.position() < interfacesEnd) {
            node.interfaces |= atspiinterface::fromName(in.string().c_str());
        }
        node.name = in.string();
        node.role = in.u32();
        node.description = in.string();
        const std::size_t statesEnd = in.arrayEnd(4);
        for (int word = 0; in.ok() && in.position() < statesEnd; ++word) {
            const std::uint64_t bits = in.u32();
            if (word < 2) {
                node.states |= bits << (32 * word);
            }
        }
        nodes.push_back(std::move(node));
    }
    if (!in.ok() || in.position() != end) {
        return std::nullopt;
    }
    return nodes;
}

std::optional<std::vector<AtspiNode>> itemsFromValue(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))"))) {
        return std::nullopt;
    }
    std::vector<AtspiNode> nodes;
    GVariant* array = g_variant_get_child_value(value, 0);
    GVariantIter iterator;
    g_variant_iter_init(&iterator, array);
    GVariant* item = nullptr;
    while ((item = g_variant_iter_next_value(&iterator)) != nullptr) {
        AtspiNode node;
        GVariant* self = g_variant_get_child_value(item, 0);
        GVariant* parent = g_variant_get_child_value(item, 2);
        node.ref = refOf(self);
        AtspiRef parentRef = refOf(parent);
        if (parentRef.path != "/org/a11y/atspi/null") {
            node.parent = parentRef;
        }
        g_variant_unref(self);
        g_variant_unref(parent);
        g_variant_get_child(item, 3, "i", &node.indexInParent);
        g_variant_get_child(item, 4, "i", &node.childCount);
        GVariant* interfaces = g_variant_get_child_value(item, 5);
        node.interfaces = interfacesOf(interfaces);
        g_variant_unref(interfaces);
        const gchar* name = nullptr;
        const gchar* description = nullptr;
        g_variant_get_child(item, 6, "&s", &name);
        g_variant_get_child(item, 7, "u", &node.role);
        g_variant_get_child(item, 8, "&s", &description);
        node.name = name;
        node.description = description;
        GVariant* states = g_variant_get_child_value(item, 9);
        node.states = statesOf(states);
        g_variant_unref(states);
        g_variant_unref(item);
        nodes.push_back(std::move(node));
    }
    g_variant_unref(array);
    return nodes;
}

}  // namespace

std::unique_ptr<AtspiBus::Started> AtspiNodeReader::startCacheItems(const std::string& bus, int timeoutMs) {
    AtspiCall call;
    call.destination = bus;
    call.path = "/org/a11y/atspi/cache";
    call.interface = "org.a11y.atspi.Cache";
    call.method = "GetItems";
    call.keepWire = true;
    // A burst of one, so that the large reply comes straight from the application when it can.
    std::vector<AtspiCall> calls;
    calls.push_back(std::move(call));
    return bus_.start(std::move(calls), timeoutMs);
}

std::optional<std::vector<AtspiNode>> AtspiNodeReader::finishCacheItems(AtspiBus::Started& started) {
    AtspiReply reply = std::move(bus_.finish(started).front());
    if (reply.error != axerror::kSuccess) {
        return std::nullopt;
    }
    std::optional<std::vector<AtspiNode>> nodes =
        reply.wire ? itemsFromWire(*reply.wire) : itemsFromValue(reply.value.get());
    if (nodes && nodes->empty()) {
        return std::nullopt;
    }
    return nodes;
}

std::vector<std::pair<std::optional<AtspiRef>, AXError>> AtspiNodeReader::childrenAtIndices(
    const AtspiRef& parent, std::int32_t first, std::int32_t last, int timeoutMs) {
    std::vector<AtspiCall> calls;
    for (std::int32_t i = first; i < last; ++i) {
        calls.push_back(callOn(parent, "org.a11y.atspi.Accessible", "GetChildAtIndex",
                               g_variant_new("(i)", i), "((so))"));
    }
    std::vector<AtspiReply> replies = bus_.run(calls, timeoutMs);
    std::vector<std::pair<std::optional<AtspiRef>, AXError>> children;
    children.reserve(replies.size());
    for (AtspiReply& reply : replies) {
        if (reply.error != axerror::kSuccess) {
            children.emplace_back(std::nullopt, reply.error);
            continue;
        }
        GVariant* pair = g_variant_get_child_value(reply.value.get(), 0);
        AtspiRef child = refOf(pair);
        g_variant_unref(pair);
        if (child.path == "/org/a11y/atspi/null") {
            children.emplace_back(std::nullopt, axerror::kNoValue);
        } else {
            children.emplace_back(std::move(child), axerror::kSuccess);
        }
    }
    return children;
}

std::pair<std::optional<AtspiRef>, AXError> AtspiNodeReader::childAtIndex(const AtspiRef& parent,
                                                                          std::int32_t index, int timeoutMs) {
    AtspiReply reply = bus_.call(
        callOn(parent, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", index), "((so))"),
        timeoutMs);
    if (reply.error != axerror::kSuccess) {
        return {std::nullopt, reply.error};
    }
    GVariant* pair = g_variant_get_child_value(reply.value.get(), 0);
    AtspiRef child = refOf(pair);
    g_variant_unref(pair);
    if (child.path == "/org/a11y/atspi/null") {
        return {std::nullopt, axerror::kNoValue};
    }
    return {child, axerror::kSuccess};
}

std::optional<std::vector<AtspiRef>> AtspiNodeReader::cellsInView(const AtspiNode& table, int timeoutMs) {
    const unsigned needed = atspiinterface::kTable | atspiinterface::kComponent;
    if ((table.interfaces & needed) != needed || !table.screenOrigin || !table.extentSize ||
        table.extentSize->first < 3 || table.extentSize->second < 3) {
        return std::nullopt;
    }
    // The cells under the corners, a pixel inside them (the edge itself may be a neighbour's border).
    const auto [x, y] = *table.screenOrigin;
    const auto [width, height] = *table.extentSize;
    const std::uint32_t coordinates =
        windowRelative(table.ref.bus, timeoutMs) ? atspicoordinates::kWindow : atspicoordinates::kScreen;
    std::vector<AtspiCall> corners;
    for (auto [cornerX, cornerY] : {std::pair{x + 1, y + 1}, std::pair{x + width - 2, y + height - 2}}) {
        corners.push_back(callOn(table.ref, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                                 g_variant_new("(iiu)", cornerX, cornerY, coordinates), "((so))"));
    }
    std::vector<AtspiRef> cornerCells;
    for (AtspiReply& reply : bus_.run(corners, timeoutMs)) {
        if (reply.error != axerror::kSuccess) {
            return std::nullopt;
        }
        GVariant* pair = g_variant_get_child_value(reply.value.get(), 0);
        cornerCells.push_back(refOf(pair));
        g_variant_unref(pair);
        if (cornerCells.back().path == "/org/a11y/atspi/null") {
            return std::nullopt;
        }
    }
    std::vector<AtspiCall> indices;
    for (const AtspiRef& cell : cornerCells) {
        indices.push_back(callOn(cell, "org.a11y.atspi.Accessible", "GetIndexInParent", nullptr, "(i)"));
    }
    std::vector<AtspiCall> places;
    for (AtspiReply& reply : bus_.run(indices, timeoutMs)) {
        if (reply.error != axerror::kSuccess) {
            return std::nullopt;
        }
        gint32 index = -1;
        g_variant_get(reply.value.get(), "(i)", &index);
        places.push_back(
            callOn(table.ref, "org.a11y.atspi.Table", "GetRowAtIndex", g_variant_new("(i)", index), "(i)"));
        places.push_back(callOn(table.ref, "org.a11y.atspi.Table", "GetColumnAtIndex",
                                g_variant_new("(i)", index), "(i)"));
    }
    std::int32_t place[4] = {-1, -1, -1, -1};
    std::vector<AtspiReply> placeReplies = bus_.run(places, timeoutMs);
    for (std::size_t i = 0; i < placeReplies.size(); ++i) {
        if (placeReplies[i].error != axerror::kSuccess) {
            return std::nullopt;
        }
        g_variant_get(placeReplies[i].value.get(), "(i)", &place[i]);
    }
    std::vector<AtspiCall> cells;
    for (auto [row, column] : cellPlaces({place[0], place[1], place[2], place[3]}, kMaxCellsInView)) {
        cells.push_back(callOn(table.ref, "org.a11y.atspi.Table", "GetAccessibleAt",
                               g_variant_new("(ii)", row, column), "((so))"));
    }
    if (cells.empty()) {
        return std::nullopt;
    }
    std::vector<AtspiRef> found;
    for (AtspiReply& reply : bus_.run(cells, timeoutMs)) {
        if (reply.error != axerror::kSuccess) {
            continue;  // a cell that went while it was asked for is left out, as a removed child would be
        }
        GVariant* pair = g_variant_get_child_value(reply.value.get(), 0);
        AtspiRef cell = refOf(pair);
        g_variant_unref(pair);
        if (cell.path != "/org/a11y/atspi/null") {
            found.push_back(std::move(cell));
        }
    }
    return found;
}

}  // namespace vek
