/*
 * Learns about windows by running xwininfo and xprop and picking numbers and strings out of their
 * text. run() starts the tool and collects its output, propertyText() or xwininfoField() finds the
 * wanted line, and number() or numbers() converts it. Nothing is kept between calls, so each
 * answer is a fresh look. A failed tool gives none, or an empty list for the stacking order.
 */
#include "e2e/x11_oracle.h"

#include <charconv>
#include <sstream>
#include <string_view>

#include "e2e/child_process.h"

namespace vek::e2e {
namespace {

// Runs a tool and returns its standard output, or none when it failed (for example a vanished window).
std::optional<std::string> run(std::vector<std::string> arguments) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.pipeStdin = false;
    options.captureStderr = true;
    ChildProcess tool(std::move(options));
    std::string output;
    // The five seconds apply to each line, not to the whole run. The loop ends both at end of
    // output and on a timeout, and outputEnded() below tells the two apart.
    while (auto line = tool.readLine(Milliseconds(5000)))
        output += *line + "\n";
    if (!tool.outputEnded())
        return std::nullopt;  // hung: the destructor stops it
    if (tool.wait(Milliseconds(5000)) != 0)
        return std::nullopt;
    return output;
}

// Reads the leading integer and ignores what follows it: " 0x1f, 7" loses its space and prefix and
// gives 31. Text with no digits at that place, or a value too large for 64 bits, gives none.
std::optional<std::int64_t> number(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    int base = 10;
    if (text.substr(0, 2) == "0x") {
        text.remove_prefix(2);
        base = 16;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

// The value part of "NAME = value" or "NAME: ... # value" lines of `xprop -notype`.
std::optional<std::string> propertyText(const std::string& output, std::string_view name) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name, 0) != 0 || line.size() <= name.size())
            continue;
        auto rest = std::string_view(line).substr(name.size());
        if (rest.find("not found") != std::string_view::npos ||
            rest.find("no such atom") != std::string_view::npos) {
            return std::nullopt;
        }
        // The first separator is the one after the name, so for NAME = "a = b" the text keeps its
        // own equals sign.
        auto separator = rest.find_first_of("=#");
        if (separator == std::string_view::npos)
            continue;
        return std::string(rest.substr(separator + 1));
    }
    return std::nullopt;
}

// Splits at commas: " 5, 5, 30, 4" gives four values. A piece that is not a number is dropped
// without leaving a gap, so callers that rely on positions must check the size first.
std::vector<std::int64_t> numbers(const std::string& text) {
    std::vector<std::int64_t> result;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        if (auto value = number(rest.substr(0, comma)))
            result.push_back(*value);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return result;
}

// The search is case-sensitive, so "Width:" passes over the "Border width:" line of xwininfo.
std::optional<int> xwininfoField(const std::string& output, std::string_view label) {
    auto at = output.find(label);
    if (at == std::string::npos)
        return std::nullopt;
    auto value = number(std::string_view(output).substr(at + label.size()));
    if (!value)
        return std::nullopt;
    return static_cast<int>(*value);
}

std::string hex(std::uint32_t window) {
    std::ostringstream text;
    text << "0x" << std::hex << window;
    return text.str();
}

}  // namespace

std::optional<XWindowFacts> xWindowFacts(std::uint32_t window) {
    auto info = run({"xwininfo", "-id", hex(window)});
    auto properties = run({"xprop", "-notype", "-id", hex(window), "_NET_FRAME_EXTENTS", "_NET_WM_PID",
                           "_NET_WM_DESKTOP", "_NET_WM_NAME"});
    // The tools run one after the other, so a window that vanishes between them gives none instead
    // of half-filled facts.
    if (!info || !properties)
        return std::nullopt;
    XWindowFacts facts;
    facts.window = window;
    auto x = xwininfoField(*info, "Absolute upper-left X:");
    auto y = xwininfoField(*info, "Absolute upper-left Y:");
    auto width = xwininfoField(*info, "Width:");
    auto height = xwininfoField(*info, "Height:");
    if (!x || !y || !width || !height)
        return std::nullopt;
    facts.clientX = *x;
    facts.clientY = *y;
    facts.clientWidth = *width;
    facts.clientHeight = *height;
    if (auto extents = propertyText(*properties, "_NET_FRAME_EXTENTS")) {
        auto values = numbers(*extents);
        // With any other count the extents stay zero and the outer frame equals the client area.
        if (values.size() == 4) {
            facts.frameLeft = static_cast<int>(values[0]);
            facts.frameRight = static_cast<int>(values[1]);
            facts.frameTop = static_cast<int>(values[2]);
            facts.frameBottom = static_cast<int>(values[3]);
        }
    }
    if (auto pid = propertyText(*properties, "_NET_WM_PID"))
        facts.pid = number(*pid);
    if (auto desktop = propertyText(*properties, "_NET_WM_DESKTOP"))
        facts.desktop = number(*desktop);
    if (auto title = propertyText(*properties, "_NET_WM_NAME")) {
        // xprop writes the title in double quotes, with \" and \\ escaped.
        auto open = title->find('"');
        // Searching from the end finds the closing quote even when the title contains quotes. A
        // lone quote gives close equal to open and leaves the title empty.
        auto close = title->rfind('"');
        if (open != std::string::npos && close > open) {
            for (std::size_t i = open + 1; i < close; ++i) {
                // Drops the backslash and keeps the character after it, so a\"b becomes a"b. The
                // bound keeps the index inside the quotes.
                if ((*title)[i] == '\\' && i + 1 < close)
                    ++i;
                facts.title.push_back((*title)[i]);
            }
        }
    }
    return facts;
}

// An empty result can mean a failed tool, a missing property or an empty list.
std::vector<std::uint32_t> xClientStacking() {
    std::vector<std::uint32_t> result;
    auto output = run({"xprop", "-notype", "-root", "_NET_CLIENT_LIST_STACKING"});
    if (!output)
        return result;
    if (auto list = propertyText(*output, "_NET_CLIENT_LIST_STACKING")) {
        for (auto value : numbers(*list))
            result.push_back(static_cast<std::uint32_t>(value));
    }
    return result;
}

std::optional<std::uint32_t> xActiveWindow() {
    auto output = run({"xprop", "-notype", "-root", "_NET_ACTIVE_WINDOW"});
    if (!output)
        return std::nullopt;
    auto text = propertyText(*output, "_NET_ACTIVE_WINDOW");
    if (!text)
        return std::nullopt;
    auto values = numbers(*text);
    // Window 0 stands for no active window.
    if (values.empty() || values[0] == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(values[0]);
}

std::optional<std::int64_t> xCurrentDesktop() {
    auto output = run({"xprop", "-notype", "-root", "_NET_CURRENT_DESKTOP"});
    if (!output)
        return std::nullopt;
    auto text = propertyText(*output, "_NET_CURRENT_DESKTOP");
    // Zero is passed on here, unlike for the active window, because desktops are numbered from 0.
    return text ? number(*text) : std::nullopt;
}

}  // namespace vek::e2e
