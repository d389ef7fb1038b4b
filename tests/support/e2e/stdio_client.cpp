/*
 * Talks to the program under test line by line: a request goes out as one JSON line, and replies
 * are read until the one with the same id turns up. Other lines read on the way, and those drained
 * by finish(), land in unmatched_ for the test to look at.
 */
#include "e2e/stdio_client.h"

#include <chrono>

#include "e2e/e2e_paths.h"

namespace vek::e2e {

StdioClient::StdioClient(std::vector<std::string> options, bool captureStderr) {
    ChildOptions child;
    child.arguments.push_back(vekNativePath());
    child.arguments.insert(child.arguments.end(), options.begin(), options.end());
    child.captureStderr = captureStderr;
    process_ = std::make_unique<ChildProcess>(std::move(child));
}

std::optional<StdioClient::Json> StdioClient::request(std::string_view method, Json params,
                                                      Milliseconds timeout) {
    std::string id = "e2e-" + std::to_string(nextId_++);
    Json line = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!process_->writeLine(line.dump()))
        return std::nullopt;
    // One deadline spans all the reads, so a run of unrelated lines cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= Milliseconds(0))
            return std::nullopt;
        auto reply = process_->readLine(left);
        if (!reply)
            return std::nullopt;
        // Parsing without exceptions turns a malformed line into a value that is not an object, so
        // it is kept as unmatched.
        auto parsed = Json::parse(*reply, nullptr, false);
        if (parsed.is_object() && parsed.value("id", Json()) == Json(id))
            return parsed;
        unmatched_.push_back(*reply);
    }
}

std::optional<int> StdioClient::finish(Milliseconds timeout) {
    process_->closeStdin();
    // Anything the program still writes is drained so that it never blocks on a full pipe.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process_->outputEnded() && std::chrono::steady_clock::now() < deadline) {
        if (auto line = process_->readLine(Milliseconds(100)))
            unmatched_.push_back(*line);
    }
    // The last read can overrun the deadline by up to 100 ms, hence the clamp at zero.
    auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    return process_->wait(left < Milliseconds(0) ? Milliseconds(0) : left);
}

}  // namespace vek::e2e
