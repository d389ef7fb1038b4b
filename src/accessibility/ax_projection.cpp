// The projection of an application's (or one window's) accessibility tree into the indexed snapshot: which
// elements are roots, the depth-first walk, which nodes get a line and which an index, and where the
// limits stop the walk. The limits bound the reads, not only the output: a node past them is never read.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "accessibility/ax_access.h"
#include "accessibility/ax_text_formatter.h"
#include "accessibility/ax_text_node.h"

namespace vek {

namespace {

// The node batch without the frame: only an element with an index shows its bounds (in its line and its
// element), so only such a node reads them. Where each element's frame costs the application a call of its
// own (AT-SPI's GetExtents, an X round trip there), the labels and containers of a window were most of
// those calls.
constexpr auto walkAttributes = [] {
    // Sixteen of the eighteen names, in the order of nodeAttributes as metadata() requires. The
    // size and the filter below must agree: a seventeenth name would write past the array and fail
    // the constant evaluation.
    std::array<std::string_view, AXAccess::nodeAttributes.size() - 2> names{};
    std::size_t next = 0;
    for (std::string_view name : AXAccess::nodeAttributes) {
        if (name != axname::kPosition && name != axname::kSize) {
            names[next++] = name;
        }
    }
    return names;
}();
constexpr std::array<std::string_view, 2> boundsAttributes = {axname::kPosition, axname::kSize};

constexpr std::array<std::string_view, 3> dialogSubroles = {"AXDialog", "AXSystemDialog", "AXSheet"};
constexpr std::array<std::string_view, 2> filePanelIdentifiers = {"open-panel", "save-panel"};

template <std::size_t N>
bool oneOf(const std::optional<std::string>& value, const std::array<std::string_view, N>& set) {
    // An absent value matches no set.
    return value && std::find(set.begin(), set.end(), *value) != set.end();
}

bool isWindowRole(const std::optional<std::string>& role) {
    return role == "AXWindow" || role == "AXSheet";
}

// Keeps the first occurrence and its place, because the order of this list becomes the order of
// the roots and so of the element indices.
void appendUnique(std::vector<AXElement>& list, const AXElement& element) {
    if (std::find(list.begin(), list.end(), element) == list.end()) {
        list.push_back(element);
    }
}

JSONValue optionalString(const std::optional<std::string>& text) {
    return text ? JSONValue(*text) : JSONValue();
}

JSONValue optionalBool(const std::optional<bool>& flag) {
    return flag ? JSONValue(*flag) : JSONValue();
}

// Code units the text takes in UTF-16: one per scalar below U+10000, two above (four-byte sequences).
std::int64_t utf16Length(std::string_view text) {
    std::int64_t units = 0;
    for (unsigned char byte : text) {
        // Continuation bytes add nothing, so only the first byte of each character counts: "a"
        // followed by the emoji bytes F0 9F 98 80 gives 1 + 2 = 3.
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

// Requires a node that already has an index, as it is dereferenced unchecked. Absent attributes
// still keep their key in the object.
JSONValue elementJSON(const AXTextNode& node) {
    JSONValue::Array actions;
    for (const std::string& action : node.actions) {
        actions.emplace_back(action);
    }
    JSONValue bounds;
    if (node.bounds) {
        bounds = JSONValue::Array{JSONValue(node.bounds->x), JSONValue(node.bounds->y),
                                  JSONValue(node.bounds->width), JSONValue(node.bounds->height)};
    }
    JSONValue range;
    if (node.selectedRange) {
        range = JSONValue::Array{JSONValue(node.selectedRange->first), JSONValue(node.selectedRange->second)};
    }
    return JSONValue::Object{
        {"index", JSONValue(*node.index)},
        {"role", JSONValue(node.role)},
        {"title", optionalString(node.title)},
        {"value", optionalString(node.value)},
        {"description", optionalString(node.description)},
        {"identifier", optionalString(node.identifier)},
        {"bounds", std::move(bounds)},
        {"actions", JSONValue(std::move(actions))},
        {"enabled", optionalBool(node.enabled)},
        {"valueWritable", optionalBool(node.valueWritable)},
        {"selectionWritable", optionalBool(node.selectionWritable)},
        {"selected", optionalBool(node.selected)},
        {"selectedText", optionalString(node.selectedText)},
        {"selectedRange", std::move(range)},
    };
}

// One projection's walk: the visited set, the count and flags shared by every root.
class TreeWalk {
public:
    TreeWalk(AXAccess& access, std::int64_t maxElements, std::int64_t maxDepth, bool includeMenus,
             bool details)
        : access_(access),
          maxElements_(maxElements),
          maxDepth_(maxDepth),
          includeMenus_(includeMenus),
          details_(details) {}

    // `depth` counts real tree levels and is tested against the limit, while `level` is the
    // indentation and grows only below a node that got a line. The child of a lineless container
    // at depth 1, level 1 is therefore at depth 2 but still level 1.
    void walk(const AXElement& element, int level, std::int64_t depth) {
        access_.checkCancellation();
        // Tested before the limits, so meeting a known element again does not report truncation.
        // An element reachable from two roots is shown under the first one only.
        if (visited_.contains(element)) {
            return;
        }
        // With maxElements 100, the 101st new element sets the flag and returns before any
        // attribute of it is read.
        if (count_ >= maxElements_) {
            truncatedByElements = true;
            return;
        }
        if (depth > maxDepth_) {
            truncatedByDepth = true;
            return;
        }
        // Counted before the node is read, so nodes that end up without a line use up the limit as
        // well.
        visited_.insert(element);
        ++count_;
        if (depth > 0) {
            ++projection.descendants;
        }

        std::optional<AXAccess::Attributes> batch = access_.metadata(element, walkAttributes);
        // Remembered past the move of `batch`, so the bounds are later read the same way as the
        // rest of the node.
        const bool batched = batch.has_value();
        AXNodeObservation observation = access_.nodeObservation(
            std::move(batch),
            [this, element](std::string_view name) { return access_.attribute(element, name); });
        AXTextNode node = read(element, observation);

        // An unknown enabled state counts as enabled, but an unknown writable state does not count
        // as writable. A disabled button with actions gets no index, though it can still get a
        // line.
        const bool actionable =
            node.enabled != false &&
            (!node.actions.empty() || node.valueWritable == true || node.selectionWritable == true);
        // Decided before the index is given, so a transparent node is dropped even when it is
        // actionable, and its children take its level.
        if (node.transparent()) {
            walkChildren(observation, level, depth);
            return;
        }
        if (actionable) {
            // The size before insertion is the next free index, so indices run 0, 1, 2 in walk
            // order without gaps.
            node.index = static_cast<std::int64_t>(projection.elements.size());
            projection.elements.emplace(*node.index, element);
        } else if (!node.hasMeaning() && node.role != "AXWindow" && node.role != "AXSheet") {
            // No line for this node, so its children move up to its level. Windows and sheets are
            // exempt and keep their line even without meaning.
            walkChildren(observation, level, depth);
            return;
        }
        // Must follow the choice of index and precede both the line and the JSON, which show these
        // bounds.
        if (node.index) {
            node.bounds = bounds(element, batched);
        }
        lines.push_back(AXTextFormatter::line(node, level, details_));
        // One entry is added per index given, so the entry at position i of `nodes` describes the
        // element with index i.
        if (node.index) {
            projection.nodes.push_back(elementJSON(node));
        }
        // The item itself keeps its line and index; only its submenu is left unread.
        if (node.role == "AXMenuBarItem" && !includeMenus_) {
            menusOmitted = true;
            return;
        }
        walkChildren(observation, level + 1, depth);
    }

    AXProjection projection;
    std::vector<std::string> lines;
    bool truncatedByElements = false;
    bool truncatedByDepth = false;
    bool menusOmitted = false;

private:
    // By batch when the node was read by batch, else one attribute at a time.
    std::optional<WindowBounds> bounds(const AXElement& element, bool batched) {
        // Stays empty when the node was not read by batch or when this second batch yields
        // nothing; either way the lambda below reads the attributes singly.
        std::optional<AXAccess::Attributes> read;
        if (batched) {
            read = access_.metadata(element, boundsAttributes);
        }
        auto attribute = [&](std::string_view name) {
            return read ? AXAccess::batchAttribute(read->at(std::string(name)), name)
                        : access_.attribute(element, name);
        };
        AXAccess::Value position = attribute(axname::kPosition);
        // Without a position there is no frame, so outside the batch the call for the size is
        // saved.
        if (!position) {
            return std::nullopt;
        }
        return AXAccess::bounds(position, attribute(axname::kSize));
    }

    // Children come from the observation, so a batched node needs no further call to list them.
    // The depth grows here in every case, whereas the caller decides whether the level does.
    void walkChildren(const AXNodeObservation& observation, int level, std::int64_t depth) {
        for (const AXElement& child :
             AXAccess::childValues(observation.read(axname::kChildren), axname::kChildren)) {
            walk(child, level, depth + 1);
        }
    }

    AXTextNode read(const AXElement& element, const AXNodeObservation& observation) {
        auto string = [&](std::string_view name) {
            return AXAccess::stringValue(observation.read(name), name);
        };
        auto boolean = [&](std::string_view name) {
            return AXAccess::booleanValue(observation.read(name), name);
        };

        AXTextNode node;
        node.role = observation.role();
        node.title = string(axname::kTitle);
        node.value = AXAccess::controlValue(observation.read(axname::kValue));
        node.placeholder = string(axname::kPlaceholderValue);
        node.description = string(axname::kDescription);
        // Actions and writability are not part of the node batch and are asked for separately,
        // which is why the writability questions below are limited to roles they matter for.
        node.actions = access_.actions(element);
        if (AXTextNode::isValueRole(node.role)) {
            node.valueWritable = access_.writable(element, axname::kValue);
        }
        node.enabled = boolean(axname::kEnabled);
        node.selected = boolean(axname::kSelected);
        if (AXTextNode::isTextRole(node.role)) {
            node.selectionWritable = access_.writable(element, axname::kSelectedTextRange);
            node.selectedRange = AXAccess::textRange(observation.read(axname::kSelectedTextRange));
            node.selectedText = string(axname::kSelectedText);
        }
        node.identifier = string(axname::kIdentifier);
        node.subrole = string(axname::kSubrole);
        node.help = string(axname::kHelp);
        AXAccess::Value url = observation.read(axname::kURL);
        // The attribute may arrive as a URL value or as a plain string; both end up as text.
        if (url && url->is<AXURL>()) {
            node.url = url->get<AXURL>()->text;
        } else {
            node.url = AXAccess::stringValue(url, axname::kURL);
        }
        node.focused = boolean(axname::kFocused);
        node.expanded = boolean(axname::kExpanded);
        if (node.selectedRange && node.value) {
            const std::int64_t length = utf16Length(*node.value);
            const auto [location, span] = *node.selectedRange;
            // The range is checked in UTF-16 units against the value. For "abcde" with location 3
            // and span 4, 4 > 5 - 3 marks it invalid, and range and selected text are both
            // dropped. Subtracting instead of adding location and span avoids overflow with huge
            // numbers.
            if (location > length || span > length - location) {
                node.invalidSelection = true;
                node.selectedRange.reset();
                node.selectedText.reset();
            }
        }
        return node;
    }

    AXAccess& access_;
    std::int64_t maxElements_;
    std::int64_t maxDepth_;
    bool includeMenus_;
    bool details_;
    std::unordered_set<AXElement> visited_;
    std::int64_t count_ = 0;
};

}  // namespace

// Works in three stages: collect candidate elements from the application, choose the roots among
// them by window number, then walk the roots and join the resulting lines into the text.
AXProjection AXAccess::project(const ProcessIdentity& identity, std::optional<std::uint32_t> windowID,
                               std::int64_t maxElements, std::int64_t maxDepth, bool includeMenus,
                               bool details) {
    AXElement application = service().applicationElement(identity.pid);
    // Comes before the first read of the tree, since the application's accessibility may still be
    // off.
    enableAX(application, identity);
    // Serves the reads below from one bulk read of the tree where the backend can; held to the end.
    std::unique_ptr<AXPrefetchScope> prefetch = service().prefetchTree(application, timeout_, maxElements);

    // Children, windows and the focused window can overlap, so the later two are added only where
    // missing.
    std::vector<AXElement> candidates =
        childValues(attribute(application, axname::kChildren), axname::kChildren);
    for (const AXElement& window : childValues(attribute(application, axname::kWindows), axname::kWindows)) {
        appendUnique(candidates, window);
    }
    std::optional<AXElement> focused;
    if (Value value = attribute(application, axname::kFocusedWindow)) {
        focused = elementValue(value, axname::kFocusedWindow);
        appendUnique(candidates, *focused);
    }

    // Sheets hang below their windows; the scan reaches sheets of sheets because the list grows under it.
    const auto limit = static_cast<std::size_t>(maxElements);
    for (std::size_t position = 0; position < candidates.size() && position < limit; ++position) {
        // A copy, because appending a sheet below may reallocate the list and would leave a
        // reference dangling.
        AXElement candidate = candidates[position];
        if (!isWindowRole(role(candidate))) {
            continue;
        }
        for (const AXElement& child :
             childValues(attribute(candidate, axname::kChildren), axname::kChildren)) {
            if (candidates.size() >= limit) {
                continue;
            }
            if (role(child) == "AXSheet") {
                appendUnique(candidates, child);
            }
        }
    }

    // Returned as it is when the requested window is not in the tree; otherwise it only carries
    // the focused window's number to the final result.
    AXProjection empty;
    if (focused) {
        empty.focusedWindowID = this->windowID(*focused);
    }

    std::vector<AXElement> roots;
    std::string scope = "application";
    if (!windowID) {
        roots = candidates;
    } else {
        std::vector<AXElement> matches;
        std::vector<std::pair<AXElement, std::string>> others;
        std::vector<AXElement> unnumberedSheets;
        for (const AXElement& candidate : candidates) {
            std::string candidateRole = role(candidate).value_or("");
            if (candidateRole == "AXWindow" || candidateRole == "AXSheet") {
                std::optional<std::uint32_t> number = this->windowID(candidate);
                // The requested number is present here, so a window without a number can never
                // match.
                if (number == windowID) {
                    matches.push_back(candidate);
                } else if (!number && candidateRole == "AXSheet") {
                    // A sheet without a number cannot be tied to a window, so it is set aside
                    // until it is known whether the match is a dialog.
                    unnumberedSheets.push_back(candidate);
                }
            } else {
                others.emplace_back(candidate, candidateRole);
            }
        }
        if (matches.empty()) {
            // If this call returns normally, the answer has no text and no roots, only the focused
            // window's number.
            native_.ownedWindow(identity.pid, *windowID);
            return empty;
        }
        bool dialogLike = false;
        for (const AXElement& match : matches) {
            if (role(match) == "AXSheet" ||
                oneOf(stringValue(attribute(match, axname::kSubrole), axname::kSubrole), dialogSubroles) ||
                oneOf(stringValue(attribute(match, axname::kIdentifier), axname::kIdentifier),
                      filePanelIdentifiers)) {
                dialogLike = true;
                break;
            }
        }
        // The matched window goes first, so it gets the lowest indices and is read before other
        // roots can use up the element limit.
        roots = matches;
        // A sheet, dialog or file panel is shown without the menu bar and without unnumbered
        // sheets; an ordinary window gets both.
        for (const auto& [other, otherRole] : others) {
            if (!(dialogLike && otherRole == "AXMenuBar")) {
                roots.push_back(other);
            }
        }
        if (!dialogLike) {
            roots.insert(roots.end(), unnumberedSheets.begin(), unnumberedSheets.end());
        }
        scope = "window";
    }

    // One walk serves all roots, so the element limit, the visited set and the indices run across
    // them.
    TreeWalk walk(*this, maxElements, maxDepth, includeMenus, details);
    walk.lines.push_back(AXTextFormatter::header(scope, details));
    for (const AXElement& root : roots) {
        walk.walk(root, 0, 0);
    }
    if (walk.menusOmitted) {
        walk.lines.emplace_back(AXTextFormatter::menuLine);
    }
    // Only the projection is moved out; the lines and flags of `walk` are still used below.
    AXProjection projection = std::move(walk.projection);
    projection.roots = roots.size();
    if (walk.truncatedByElements || walk.truncatedByDepth) {
        // Names only the limits that actually stopped something; both can appear together.
        walk.lines.push_back(AXTextFormatter::truncation(
            walk.truncatedByElements ? std::optional<std::int64_t>(maxElements) : std::nullopt,
            walk.truncatedByDepth ? std::optional<std::int64_t>(maxDepth) : std::nullopt));
        projection.truncated = true;
    }
    // Newlines go between lines only, so the text does not end with one.
    for (std::size_t i = 0; i < walk.lines.size(); ++i) {
        if (i > 0) {
            projection.text += '\n';
        }
        projection.text += walk.lines[i];
    }
    projection.focusedWindowID = empty.focusedWindowID;
    return projection;
}

}  // namespace vek
