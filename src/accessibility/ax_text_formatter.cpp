/*
 * Builds the snapshot text piece by piece: a header, one line per node, and a notice when limits
 * cut the tree short. The node line does most of the work, appending its parts in a fixed order,
 * from indentation, index and role through states, texts and selection to actions and bounds.
 * Titles, values, action names and other free text pass through one escaping routine, while role
 * and subrole are written as they are. The details switch adds fields and turns off the compact
 * hiding and shortening. Nothing is kept between calls, so the caller supplies the level and puts
 * the lines together.
 */
#include "accessibility/ax_text_formatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <vector>

#include "accessibility/text_predicates.h"
#include "base/utf8.h"

namespace vek {

namespace {

constexpr std::array<std::string_view, 2> compactHiddenSubroles = {"AXStandardWindow", "AXHostingView"};
// Compared with names that shortActionName has already shortened, so entries carry no "AX" prefix;
// "AXPress" here would never match.
constexpr std::array<std::string_view, 4> compactHiddenActions = {"Press", "Pick", "ShowMenu",
                                                                  "ScrollToVisible"};

// Reduces a raw action name to its readable part. "Name:Copy\nTarget:0x0" gives "Copy", cut from
// offset 5 up to the marker at 9, and "AXPress" gives "Press". A "Name:" text without the target
// marker is returned whole.
std::string shortActionName(const std::string& action) {
    constexpr std::string_view namePrefix = "Name:";
    constexpr std::string_view targetMarker = "\nTarget:";
    if (action.starts_with(namePrefix)) {
        std::size_t target = action.find(targetMarker);
        if (target != std::string::npos) {
            return action.substr(namePrefix.size(), target - namePrefix.size());
        }
    }
    if (action.starts_with("AX")) {
        return action.substr(2);
    }
    return action;
}

// Keeps a state that could not be determined apart from a definite false.
const char* flag(const std::optional<bool>& value) {
    return !value ? "unknown" : *value ? "true" : "false";
}

}  // namespace

std::string AXTextFormatter::header(std::string_view scope, bool details) {
    std::string text = "AX scope=" + std::string(scope) + " offsets=UTF-16";
    if (details) {
        text += " bounds=global-points";
    }
    return text;
}

std::string AXTextFormatter::quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t position = 0;
    while (position < text.size()) {
        // Moves position past the scalar it returns, which is the loop's only progress.
        char32_t scalar = utf8::nextScalar(text, position);
        switch (scalar) {
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\'':
                out += "\\'";
                break;
            case 0:
                out += "\\0";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            default:
                if (scalar < 0x20 || scalar == 0x7F) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    out += "\\u{";
                    out.push_back(hex[scalar >> 4]);
                    out.push_back(hex[scalar & 0xF]);
                    out.push_back('}');
                } else {
                    utf8::append(out, scalar);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string AXTextFormatter::number(double value) {
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    // The letters catch exponents, inf and nan, so only plain integers get the suffix: 12 becomes
    // 12.0, while 0.5, 1e+30 and nan stay as they are.
    if (text.find_first_of(".einfa") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string AXTextFormatter::line(const AXTextNode& node, int level, bool details) {
    std::string out;
    for (int i = 0; i < level; ++i) {
        out += "  ";
    }
    out += "- ";
    if (node.index) {
        out += "[" + std::to_string(*node.index) + "] ";
    }
    out += node.role;

    // An unknown subrole, or one that repeats the role, is dropped even with details; the compact
    // list applies only without them.
    if (nonEmpty(node.subrole) && *node.subrole != "AXUnknown" && *node.subrole != node.role &&
        (details || !oneOf(*node.subrole, compactHiddenSubroles))) {
        out += " subrole=" + *node.subrole;
    }
    // An empty optional equals neither true nor false, so an unknown state is not printed as
    // disabled here, nor as focused or selected below.
    if (node.enabled == false) {
        out += " disabled";
    }
    if (node.focused == true) {
        out += " focused";
    }
    if (node.expanded) {
        out += *node.expanded ? " expanded=true" : " expanded=false";
    }
    if (node.selected == true) {
        out += " selected";
    } else if (node.selected == false && details) {
        out += " selected=false";
    }
    if (AXTextNode::isValueRole(node.role)) {
        out += std::string(" valueWritable=") + flag(node.valueWritable);
    }
    // Static text gets this field only when its selection is writable or details are on; the other
    // text roles always show it.
    if (AXTextNode::isTextRole(node.role) &&
        (node.role != "AXStaticText" || node.selectionWritable == true || details)) {
        out += std::string(" selectionWritable=") + flag(node.selectionWritable);
    }

    // Raw texts already on this line. Description and help are skipped when they repeat one of
    // them, and an empty set later lets the identifier stand in.
    std::set<std::string, std::less<>> shown;
    std::optional<std::string> name;
    if (nonEmpty(node.title)) {
        name = node.title;
    } else if (!details && nonEmpty(node.description)) {
        // In compact form the description takes the place of a missing title and is not repeated
        // below. With details it keeps its own label instead.
        name = node.description;
    }
    if (name) {
        shown.insert(*name);
        out += " " + quoted(*name);
    }
    if (nonEmpty(node.value)) {
        shown.insert(*node.value);
        out += " = " + quoted(*node.value);
    } else if (node.value && AXTextNode::isValueRole(node.role)) {
        // For value roles an empty value and an unreadable one are told apart; other roles print
        // nothing in either case.
        out += " value=\"\"";
    } else if (!node.value && AXTextNode::isValueRole(node.role)) {
        out += " value=unavailable";
    }
    if (nonEmpty(node.placeholder)) {
        shown.insert(*node.placeholder);
        out += " placeholder=" + quoted(*node.placeholder);
    }
    if (nonEmpty(node.description) && !shown.contains(*node.description)) {
        shown.insert(*node.description);
        out += " description=" + quoted(*node.description);
    }
    if (nonEmpty(node.help) && !shown.contains(*node.help)) {
        shown.insert(*node.help);
        out += " help=" + quoted(*node.help);
    }
    if (nonEmpty(node.url)) {
        shown.insert(*node.url);
        out += " url=" + quoted(*node.url);
    }
    // Without details the identifier is a last resort, printed only when no other text was. With
    // details it is left out only when it repeats one.
    if ((details || shown.empty()) && nonEmpty(node.identifier) && !shown.contains(*node.identifier)) {
        out += " id=" + quoted(*node.identifier);
    }

    // The flag wins over the range, so offsets that do not fit the value are not printed.
    if (node.invalidSelection) {
        out += " selection=unavailable";
    } else if (node.selectedRange) {
        out += " selection=[" + std::to_string(node.selectedRange->first) + "," +
               std::to_string(node.selectedRange->second) + "]";
    }
    if (nonEmpty(node.selectedText)) {
        out += " selectedText=" + quoted(*node.selectedText);
    }

    std::vector<std::string> listed;
    for (const std::string& action : node.actions) {
        std::string text;
        if (details) {
            text = action;
        } else {
            text = shortActionName(action);
            if (oneOf(text, compactHiddenActions)) {
                continue;
            }
        }
        std::string quotedText = quoted(text);
        // Duplicates are judged after shortening, so in compact form "AXRaise" and "Raise" give
        // one entry, at the place of the first.
        if (std::find(listed.begin(), listed.end(), quotedText) == listed.end()) {
            listed.push_back(std::move(quotedText));
        }
    }
    if (!listed.empty()) {
        out += " actions=[";
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (i > 0) {
                out += ",";
            }
            out += listed[i];
        }
        out += "]";
    }

    // Nodes without an index get no bounds, not even the unavailable mark.
    if (node.index && details) {
        if (!node.bounds) {
            out += " bounds=unavailable";
        } else {
            out += " bounds=[" + number(node.bounds->x) + "," + number(node.bounds->y) + "," +
                   number(node.bounds->width) + "," + number(node.bounds->height) + "]";
        }
    }
    return out;
}

std::string AXTextFormatter::truncation(std::optional<std::int64_t> maxElements,
                                        std::optional<std::int64_t> maxDepth) {
    std::vector<std::string> items;
    if (maxElements) {
        items.push_back("maxElements=" + std::to_string(*maxElements));
    }
    if (maxDepth) {
        items.push_back("maxDepth=" + std::to_string(*maxDepth));
    }
    // Only the given limits appear, as in "(maxElements=500, maxDepth=20)"; with neither, the
    // parentheses stay empty.
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        joined += (i > 0 ? ", " : "") + items[i];
    }
    return "Accessibility tree truncated (" + joined +
           "). Select a narrower window or increase these provider limits before reading again.";
}

}  // namespace vek
