#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/child_process.h"

namespace vek::e2e {

// build/vek-native started as a controlling program starts it: JSON Lines on its standard input and
// output, its standard error passed through to the test's (or captured). Used from one thread; the
// destructor closes its input and stops it.
class StdioClient {
public:
    using Json = nlohmann::json;

    explicit StdioClient(std::vector<std::string> options = {}, bool captureStderr = false);

    // Sends {"id":<next id>,"method":method,"params":params} and returns the reply with that id, or none
    // when no reply arrived in time or the program ended first. Lines with another id are kept in
    // unmatched() (the program answers one request at a time, so there should be none).
    std::optional<Json> request(std::string_view method, Json params = Json::object(),
                                Milliseconds timeout = Milliseconds(30000));
    // For tests of framing and admission: a raw line out, the next raw line in.
    bool sendLine(std::string_view line) { return process_->writeLine(line); }
    std::optional<std::string> readLine(Milliseconds timeout) { return process_->readLine(timeout); }

    // Closes standard input, as a controlling program does when it is done, and returns the exit status.
    std::optional<int> finish(Milliseconds timeout = Milliseconds(10000));

    const std::vector<std::string>& unmatched() const { return unmatched_; }
    ChildProcess& process() { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> unmatched_;
    int nextId_ = 1;
};

}  // namespace vek::e2e
