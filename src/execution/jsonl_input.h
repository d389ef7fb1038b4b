#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/native_serial_executor.h"
#include "protocol/native_failure.h"

namespace vek {

class CancellationLatch;
class LineChannel;

// Cuts a connection's byte stream into frames at line feeds, under the request byte limit. The only
// reader of its connection.
//
// Threads: construct and start() anywhere; the loop and all three callbacks run on the input queue
// "qor.vek.socket-input". Owner: the connection's coordinator. Destruction ends a loop that is still
// blocked (it shuts the channel's reading side down) and joins the queue's thread.
class JSONLInput {
public:
    using FrameHandler = std::function<void(std::string frame)>;
    using EndHandler = std::function<void()>;
    using FailureHandler = std::function<void(NativeFailure failure)>;

    // `limit`: the largest frame plus its line feed (maxRequestBytes).
    JSONLInput(std::int64_t limit, std::shared_ptr<CancellationLatch> cancellation,
               std::shared_ptr<LineChannel> channel);
    ~JSONLInput();
    JSONLInput(const JSONLInput&) = delete;
    JSONLInput& operator=(const JSONLInput&) = delete;

    // Queues the read loop and returns at once; call once. Exactly one of onEOF and onFailure ends the
    // loop, unless the latch stopped it (then neither runs).
    void start(FrameHandler onFrame, EndHandler onEOF, FailureHandler onFailure);

private:
    void run(const FrameHandler& onFrame, const EndHandler& onEOF, const FailureHandler& onFailure);

    std::int64_t limit_;
    std::shared_ptr<CancellationLatch> cancellation_;
    std::shared_ptr<LineChannel> channel_;
    std::atomic<bool> destroying_{false};
    NativeSerialExecutor queue_{"qor.vek.socket-input"};  // last: joined before the fields above go
};

}  // namespace vek
