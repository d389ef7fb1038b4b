#pragma once

#include <cstdint>
#include <string>

namespace vek {

// The paste a worker hands to the coordinator: the clipboard steps run on the main thread, the dispatch
// comes back to the worker (AXWorker::performPaste). A plain value.
struct PastePlan {
    std::string handle;
    std::string text;
    std::string format;         // "text" or "html"
    std::int64_t maxBytes = 0;  // for the paste data and, separately, for the saved clipboard
    double readTimeout = 0;     // seconds
    std::int64_t maxElements = 0;
    std::int64_t maxDepth = 0;
};

}  // namespace vek
