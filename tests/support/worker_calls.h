#pragma once

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "protocol/application_info.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"
#include "worker/ax_worker.h"

// What tests that drive a worker directly need, on the fake desktop and on the real one: requests as
// admission hands them over, calls on the worker's own thread, and catalog records.
namespace vek::testing {

inline RequestParameters parametersFor(const std::string& method, const std::string& params = "{}") {
    return RequestParameters(
        NativeRequest::parse(R"({"id":"1","method":")" + method + R"(","params":)" + params + "}"));
}

// Runs `function` on the worker's executor, where its members belong, and returns its value (or throws
// its exception) here.
template <class F>
auto onWorker(AXWorker& worker, F function) -> decltype(function()) {
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    worker.executor().enqueue([&task] { task(); });
    return result.get();
}

// A running regular application of the catalog.
inline ApplicationInfo runningInfo(std::int32_t pid, std::string name,
                                   std::optional<std::string> executable) {
    ApplicationInfo info;
    info.pid = pid;
    info.name = std::move(name);
    info.executablePath = std::move(executable);
    info.regular = true;
    return info;
}

}  // namespace vek::testing
