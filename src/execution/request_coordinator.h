#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/screenshot_trace.h"
#include "execution/helper_configuration.h"
#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "worker/operation_driver.h"

namespace vek {

class CancellationLatch;
class ClipboardPaste;
class JSONLInput;
class JSONLWriter;
class NativeDeadline;
class NativeRequestControl;
class RequestScheduler;
class RequestTask;
class LineChannel;
class TaskCancellation;
struct NativeRequest;

// Serves one client connection from its first frame to its close: tells cancel lines from requests, keeps
// one request active (plus one frame parked while a reply is being written), runs each request as a task
// that waits for the process-wide slot and executes it, writes exactly one reply per request, and shuts
// the connection down in order.
//
// States: idle -> running (a request's task) -> replying (one more frame may be parked) -> idle, and
// stopping, which is final and ends with onClose. A frame while running, or a second one while replying,
// breaks the protocol and closes the connection.
//
// Threads: every field and member on the main context only, except the callbacks handed to timers and the
// reader, which touch only the latch, the request's control, the trace, the channel and onFatal.
// Owner: the server (its connections map); each running task and the closing step also hold it, so it
// lives until onClose has run.
class RequestCoordinator : public std::enable_shared_from_this<RequestCoordinator> {
public:
    struct Parts {
        HelperConfiguration configuration;
        std::shared_ptr<CancellationLatch> cancellation;
        std::shared_ptr<OperationDriver> worker;
        std::shared_ptr<JSONLInput> input;
        std::shared_ptr<JSONLWriter> writer;
        std::shared_ptr<LineChannel> channel;
        std::shared_ptr<RequestScheduler> scheduler;
        // Shared services of the process (catalog, search, capture availability); may be null.
        std::shared_ptr<const ExecutionServices> services;
        // Runs a pending clipboard restoration of this connection at shutdown; may be empty. Throws on
        // failure.
        std::function<void()> restoreClipboard;
        // Called once, on the main context, when the connection is finished: after the active task has
        // ended and the worker was shut down.
        std::function<void()> onClose;
        // Called from any thread when the whole helper must stop (an operation that ignores cancellation).
        std::function<void(NativeFailure failure, double graceSeconds)> onFatal;
        // The connection's paste on the clipboard; null while this helper cannot paste.
        std::shared_ptr<ClipboardPaste> clipboard;
    };

    static std::shared_ptr<RequestCoordinator> create(asio::any_io_executor main, Parts parts);

    RequestCoordinator(const RequestCoordinator&) = delete;
    RequestCoordinator& operator=(const RequestCoordinator&) = delete;
    ~RequestCoordinator();

    // Begins reading; call once, on the main context.
    void start();

    // Ends the connection (at most once): stop reading, cancel what runs, restore the clipboard, wait for
    // the task, shut the worker down, onClose. The server calls it when it closes every connection.
    void shutdown();

    struct Private;
    RequestCoordinator(Private, asio::any_io_executor main, Parts parts);

private:
    using Token = std::uint64_t;

    // A frame decoded once: the cancel test, the bookkeeping and the request's task all read this.
    struct ParsedFrame {
        std::optional<std::string> cancelID;
        std::optional<NativeRequest> request;
        std::exception_ptr failure;  // why the frame is no request; the task answers it
    };
    static ParsedFrame parseFrame(std::string_view frame);

    void receive(std::string frame);
    void cancelRequest(NativeFailure reason);
    void transportFailed(const NativeFailure& failure);
    // Cancels a request's control with this connection's grace, AX timeout and callbacks; safe to call
    // from any thread, so the deadline can hold it.
    using CancelControl = std::function<void(NativeRequestControl& control, NativeFailure reason)>;
    CancelControl cancellationCallbacks() const;

    asio::awaitable<void> run(ParsedFrame parsed, Token token, std::optional<ScreenshotTrace> trace,
                              std::shared_ptr<NativeRequestControl> control,
                              std::shared_ptr<const TaskCancellation> task);
    asio::awaitable<JSONValue> execute(const NativeRequest& request,
                                       const std::optional<ScreenshotTrace>& trace,
                                       std::shared_ptr<const TaskCancellation> task);
    // The foreground sequence of activate and AXRaise: observe, decide, activate, raise, observe again.
    asio::awaitable<JSONValue> performForeground(std::shared_ptr<const ForegroundPlan> plan,
                                                 std::string requestID,
                                                 std::shared_ptr<const TaskCancellation> task);
    asio::awaitable<void> close(std::shared_ptr<RequestTask> kept);

    asio::any_io_executor main_;
    Parts parts_;

    // Main context only.
    std::shared_ptr<NativeDeadline> deadline_;
    std::optional<Token> active_;
    std::shared_ptr<RequestTask> operation_;
    bool stopping_ = false;
    std::shared_ptr<NativeRequestControl> requestControl_;
    std::optional<std::string> activeRequestID_;
    bool replying_ = false;
    std::optional<std::string> nextFrame_;
    bool nextCancelled_ = false;
    Token nextToken_ = 1;
};

}  // namespace vek
