/*
 * Runs xclip to read, list and own the clipboard: reads collect the output of a shell pipe, while
 * owning hands the caller a live child process.
 */
#include "e2e/xclip.h"

#include <cstdio>

namespace vek::e2e {

std::optional<std::string> xclipRead(const std::string& target) {
    std::string command = "timeout 20 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return std::nullopt;
    }
    std::string out;
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, count);
    }
    int status = ::pclose(pipe);
    // Covers a failure of xclip as well as the 20 second limit, and discards any partial output.
    if (status != 0) {
        return std::nullopt;
    }
    return out;
}

std::vector<std::string> xclipTargets() {
    std::string text = xclipRead("TARGETS").value_or("");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        // "A\nB\n" gives A and B, with no empty entry after the last line feed.
        start = end + 1;
    }
    return out;
}

std::unique_ptr<ChildProcess> xclipOwns(const std::string& data, const std::string& target) {
    auto child = std::make_unique<ChildProcess>(ChildOptions{
        {"xclip", "-selection", "clipboard", "-quiet", "-i", "-t", target}, {}, true, false, false});
    child->write(data);
    // xclip reads its input to the end before it offers the data.
    child->closeStdin();
    return child;
}

}  // namespace vek::e2e
