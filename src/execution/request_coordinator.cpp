#include "execution/request_coordinator.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>

#include "capture/window_capture.h"
#include "execution/jsonl_input.h"
#include "execution/jsonl_writer.h"
#include "execution/line_channel.h"
#include "execution/native_deadline.h"
#include "execution/native_request_control.h"
#include "execution/request_scheduler.h"
#include "execution/request_task.h"
#include "execution/run_on.h"
#include "input/clipboard_paste.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_request.h"
#include "protocol/operation_table.h"
#include "protocol/request_parameters.h"
#include "worker/application_authorization.h"
#include "worker/ax_worker.h"
#include "worker/paste_plan.h"

// GCC 12 takes the coroutine frame's own operator delete (Asio recycles frames through a class-specific
// pair) for a mismatch with the global operator new once it inlines a nested awaitable; allocation and
// release do use the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vek {

namespace {

// One line on standard error; a failing write is ignored (there is nowhere else to report it).
void logLine(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The paste's dispatch: the worker finds and presses the Paste command; the clipboard's check in
// between runs on the main thread, which is free while this task waits for the worker.
asio::awaitable<void> dispatchPaste(std::shared_ptr<OperationDriver> worker,
                                    std::shared_ptr<const PastePlan> plan,
                                    std::shared_ptr<const TaskCancellation> task, asio::any_io_executor main,
                                    ClipboardPaste::Check check) {
    auto dispatching = runOn(worker->executor(), task, [worker, plan, main, check] {
        worker->performPaste(*plan, [&main, &check] { blockingCallOn(main, check); });
    });
    co_await std::move(dispatching);
}

}  // namespace

struct RequestCoordinator::Private {};

RequestCoordinator::RequestCoordinator(Private, asio::any_io_executor main, Parts parts)
    : main_(std::move(main)), parts_(std::move(parts)) {}

std::shared_ptr<RequestCoordinator> RequestCoordinator::create(asio::any_io_executor main, Parts parts) {
    return std::make_shared<RequestCoordinator>(Private{}, std::move(main), std::move(parts));
}

RequestCoordinator::~RequestCoordinator() {
    if (deadline_) {
        deadline_->cancel();
    }
}

void RequestCoordinator::start() {
    std::weak_ptr<RequestCoordinator> weak = weak_from_this();
    auto main = main_;
    auto latch = parts_.cancellation;
    // The callbacks run on the input queue. They never lock the coordinator there: the last reference must
    // not be dropped on the reader's own thread. The latch is set before the hop so native work stops
    // even while the main thread is busy.
    parts_.input->start(
        [weak, main](std::string frame) {
            asio::post(main, [weak, frame = std::move(frame)]() mutable {
                if (auto self = weak.lock()) {
                    self->receive(std::move(frame));
                }
            });
        },
        [weak, main, latch] {
            latch->cancel();
            asio::post(main, [weak] {
                if (auto self = weak.lock()) {
                    self->shutdown();
                }
            });
        },
        [weak, main, latch](NativeFailure failure) {
            latch->cancel();
            asio::post(main, [weak, failure = std::move(failure)] {
                if (auto self = weak.lock()) {
                    self->transportFailed(failure);
                }
            });
        });
}

RequestCoordinator::ParsedFrame RequestCoordinator::parseFrame(std::string_view frame) {
    ParsedFrame parsed;
    try {
        JSONValue decoded = decodeJSON(frame);
        parsed.cancelID = cancelLineID(decoded);
        if (!parsed.cancelID) {
            parsed.request = NativeRequest::parse(frame, decoded);
        }
    } catch (...) {
        parsed.failure = std::current_exception();
    }
    return parsed;
}

void RequestCoordinator::receive(std::string frame) {
    if (stopping_) {
        return;
    }
    // Decoded here once: a paste request can carry megabytes, and every extra pass costs milliseconds.
    ParsedFrame parsed = parseFrame(frame);
    if (parsed.cancelID) {
        const std::string& cancelled = *parsed.cancelID;
        if (activeRequestID_ == cancelled) {
            cancelRequest(NativeFailure::operationCancelled());
        }
        if (nextFrame_) {
            try {
                if (NativeRequest::parse(*nextFrame_).id == cancelled) {
                    nextCancelled_ = true;
                }
            } catch (...) {
                // A parked frame that is no request has no id to cancel; it gets its error reply later.
            }
        }
        return;  // a cancel line never gets a reply
    }
    if (active_) {
        if (replying_ && !nextFrame_) {
            nextFrame_ = std::move(frame);
            return;
        }
        transportFailed(NativeFailure::concurrentAdmission());
        return;
    }

    Token token = nextToken_++;
    active_ = token;
    const OperationRow* operation = nullptr;
    if (parsed.request) {
        activeRequestID_ = parsed.request->id;
        operation = findOperation(parsed.request->method);
    } else {
        activeRequestID_.reset();  // the task reports the parse failure
    }
    auto control = std::make_shared<NativeRequestControl>();
    requestControl_ = control;

    std::optional<ScreenshotTrace> trace;
    double duration = parts_.configuration.timeoutSeconds;
    if (operation && operation->captures) {
        std::weak_ptr<JSONLWriter> writer = parts_.writer;
        trace.emplace(*activeRequestID_, std::chrono::steady_clock::now(), [writer](const JSONValue& record) {
            if (auto alive = writer.lock()) {
                alive->diagnostic(record);
            }
        });
        parts_.writer->diagnostic(trace->diagnosticValue("helper.received"));
        duration = std::min(parts_.configuration.screenshotTimeoutSeconds, duration);
    }

    // The expiry runs on the utility pool and touches only this request's control, its trace and the
    // cancellation callbacks (never the coordinator): it cancels this request, not whichever is active by
    // then.
    std::weak_ptr<NativeRequestControl> weakControl = control;
    deadline_ = NativeDeadline::start(duration, [weakControl, trace, cancel = cancellationCallbacks()] {
        if (trace) {
            trace->mark("helper.deadline", NativeFailure::deadlineExceeded().code());
        }
        if (auto alive = weakControl.lock()) {
            cancel(*alive, NativeFailure::deadlineExceeded());
        }
    });

    auto self = shared_from_this();
    operation_ = RequestTask::spawn(main_, [self, parsed = std::move(parsed), token, trace,
                                            control](std::shared_ptr<const TaskCancellation> task) mutable {
        return self->run(std::move(parsed), token, std::move(trace), std::move(control), std::move(task));
    });
    control->attach(operation_->cancellation());
}

RequestCoordinator::CancelControl RequestCoordinator::cancellationCallbacks() const {
    // Runs on the main context or a timer thread: it holds only copies of immutable configuration, the
    // server's fatal handler and a weak reference to the channel.
    auto onFatal = parts_.onFatal;
    double grace = parts_.configuration.shutdownGraceSeconds;
    double axTimeout = static_cast<double>(parts_.configuration.axTimeoutSeconds);
    std::weak_ptr<LineChannel> channel = parts_.channel;
    return [onFatal, grace, axTimeout, channel](NativeRequestControl& control, NativeFailure reason) {
        control.cancel(
            std::move(reason), grace, axTimeout,
            [onFatal, grace] {
                if (onFatal) {
                    onFatal(NativeFailure::unresponsive(), grace);
                }
            },
            [channel] {
                // Closing ends a write stuck on a peer that does not read, and the reading.
                if (auto alive = channel.lock()) {
                    alive->close();
                }
            });
    };
}

void RequestCoordinator::cancelRequest(NativeFailure reason) {
    if (requestControl_) {
        cancellationCallbacks()(*requestControl_, std::move(reason));
    }
}

void RequestCoordinator::transportFailed(const NativeFailure& failure) {
    logLine(failure.code() + ": " + failure.message());
    shutdown();
}

asio::awaitable<void> RequestCoordinator::run(ParsedFrame parsed, Token token,
                                              std::optional<ScreenshotTrace> trace,
                                              std::shared_ptr<NativeRequestControl> control,
                                              std::shared_ptr<const TaskCancellation> task) {
    std::optional<NativeRequest> request;
    std::optional<JSONValue> result;
    std::optional<NativeFailure> failure;
    try {
        if (!parsed.request) {
            std::rethrow_exception(parsed.failure);
        }
        request = std::move(parsed.request);
        const OperationRow* row = findOperation(request->method);
        if (row && row->captures && parts_.services && parts_.services->requireCaptureAvailable) {
            // A busy capture answers here, before the request queues behind other connections.
            parts_.services->requireCaptureAvailable();
        }
        RequestScheduler::Operation operation = [&]() -> asio::awaitable<JSONValue> {
            control->markStarted();
            auto executing = execute(*request, trace, task);
            co_return co_await std::move(executing);
        };
        auto performing = parts_.scheduler->perform(*parts_.cancellation, *task, std::move(operation));
        result = co_await std::move(performing);
    } catch (const NativeFailure& thrown) {
        failure = thrown;
    } catch (const std::exception& thrown) {
        failure = request ? NativeFailure::nativeError(thrown.what())
                          : NativeFailure::invalidRequest(thrown.what());
    } catch (...) {
        failure = request ? NativeFailure::nativeError("Unknown failure")
                          : NativeFailure::invalidRequest("Unknown failure");
    }

    // A recorded reason (cancel line, deadline, disconnection) wins over whatever the operation answered.
    if (std::optional<NativeFailure> reason = control->reason()) {
        failure = std::move(reason);
    }
    std::optional<std::string> id = request ? std::optional<std::string>(request->id) : std::nullopt;
    JSONValue reply;
    if (failure) {
        if (trace) {
            trace->mark("helper.failed", failure->code());
        }
        reply = failure->reply(id);
    } else {
        reply = JSONValue(JSONValue::Object{{"id", JSONValue(*id)}, {"result", std::move(*result)}});
    }
    control->markDone();

    if (!stopping_ && active_ == token) {
        replying_ = true;
        std::optional<NativeFailure> writeFailure;
        try {
            JSONLWriter::StageDiagnostics stages;
            if (trace) {
                stages = [trace](std::string_view stage) { return trace->diagnosticValue(stage); };
            }
            auto writing = parts_.writer->write(std::move(reply), std::move(stages));
            co_await std::move(writing);
        } catch (const NativeFailure& thrown) {
            writeFailure = thrown;
        } catch (const std::exception& thrown) {
            writeFailure = NativeFailure::nativeIO(thrown.what());
        }
        if (!writeFailure) {
            if (!stopping_ && active_ == token) {
                if (deadline_) {
                    deadline_->cancel();
                    deadline_.reset();
                }
                active_.reset();
                activeRequestID_.reset();
                requestControl_.reset();
                operation_.reset();
                replying_ = false;
                if (nextFrame_) {
                    std::string next = std::move(*nextFrame_);
                    nextFrame_.reset();
                    bool cancelled = std::exchange(nextCancelled_, false);
                    receive(std::move(next));
                    if (cancelled) {
                        cancelRequest(NativeFailure::operationCancelled());
                    }
                }
            }
        } else if (*writeFailure == NativeFailure::responseLimit()) {
            // The client still learns why its request got no result, in a line that surely fits.
            try {
                JSONValue small = NativeFailure::responseLimit().reply(id);
                auto writing = parts_.writer->write(std::move(small));
                co_await std::move(writing);
            } catch (...) {
            }
            transportFailed(*writeFailure);
        } else {
            transportFailed(*writeFailure);
        }
    }
    control->markCompleted();
}

asio::awaitable<JSONValue> RequestCoordinator::execute(const NativeRequest& request,
                                                       const std::optional<ScreenshotTrace>& trace,
                                                       std::shared_ptr<const TaskCancellation> task) {
    auto params = std::make_shared<const RequestParameters>(request);
    const ExecutionServices* services = parts_.services.get();
    // Admission (the parameters above) has refused every method without a row.
    const OperationRow& row = *findOperation(request.method);
    if (row.captures && services && services->requireCaptureAvailable) {
        // Another connection may have started a capture while this request waited for the slot.
        services->requireCaptureAvailable();
    }
    // The catalog, the searches and the launch wait on the file system, the display and the buses: they run
    // on the application queue, and a cancel line or a deadline answers at once while they wind down there.
    // The jobs hold the services by plain pointer: the queue is the services' last member, so it is joined
    // before anything they refer to goes.
    std::shared_ptr<const ApplicationCatalogSnapshot> catalog;
    if (row.usesCatalog && services && services->catalogSnapshot) {
        auto snapshot = [services] { return services->catalogSnapshot(); };
        auto snapshotting = runCancellableOn(*services->applicationQueue, task, std::move(snapshot));
        catalog = co_await std::move(snapshotting);
    }
    if (row.operation == Operation::findApps) {
        if (!services || !services->findApps) {
            throw NativeFailure::notSupportedYet("Application search");
        }
        auto search = [services, params, catalog, latch = parts_.cancellation] {
            return services->findApps(*params, catalog.get(), *latch);
        };
        auto searching = runCancellableOn(*services->applicationQueue, task, std::move(search));
        co_return co_await std::move(searching);
    }
    std::shared_ptr<const InstalledApplication> installed;
    if (row.operation == Operation::getApp && services && services->resolveInstalled) {
        auto resolve = [services, params, catalog, latch = parts_.cancellation] {
            return services->resolveInstalled(*params, catalog.get(), *latch);
        };
        auto resolving = runCancellableOn(*services->applicationQueue, task, std::move(resolve));
        installed = co_await std::move(resolving);
    }

    if (trace) {
        trace->mark("worker.begin");
    }
    // Callables and values that cross a co_await are named first: GCC 12 mishandles temporaries with
    // destructors inside a co_await expression (they can be destroyed twice).
    auto worker = parts_.worker;
    auto call = [worker, method = request.method, params, catalog, installed,
                 trace = std::optional<ScreenshotTrace>(trace)]() mutable {
        return worker->execute(method, *params, catalog.get(), installed.get(), trace ? &*trace : nullptr);
    };
    auto working = runOn(worker->executor(), task, std::move(call));
    DriverOutcome outcome = co_await std::move(working);
    if (trace) {
        trace->mark("worker.end");
    }

    switch (outcome.kind()) {
        case DriverOutcome::Kind::result:
            co_return *outcome.resultValue();
        case DriverOutcome::Kind::capture: {
            if (!services || !services->capture) {
                throw NativeFailure::notSupportedYet("Window capture");
            }
            // Its own copy: the target travels back to the worker's executor after the capture.
            auto target = std::make_shared<const CaptureTarget>(*outcome.captureTarget());
            auto capturing = services->capture->capture(*target, parts_.cancellation, trace, task);
            CapturedPNG captured = co_await std::move(capturing);
            auto image = std::make_shared<const CapturedPNG>(std::move(captured));
            auto finish = [worker, target, image, trace = std::optional<ScreenshotTrace>(trace)] {
                return worker->finishCapture(*target, *image, trace ? &*trace : nullptr);
            };
            auto finishing = runOn(worker->executor(), task, std::move(finish));
            co_return co_await std::move(finishing);
        }
        case DriverOutcome::Kind::foreground: {
            auto plan = std::make_shared<const ForegroundPlan>(*outcome.foregroundPlan());
            auto foreground = performForeground(std::move(plan), request.id, task);
            co_return co_await std::move(foreground);
        }
        case DriverOutcome::Kind::launch: {
            if (!services || !services->launch) {
                throw NativeFailure::notSupportedYet("Application launch");
            }
            // Its own copy: the plan travels to the worker's executor after the launch.
            auto plan = std::make_shared<const ApplicationLaunch>(*outcome.applicationLaunch());
            auto launch = [services, plan, latch = parts_.cancellation] {
                return services->launch(plan->application, *latch);
            };
            auto launching = runCancellableOn(*services->applicationQueue, task, std::move(launch));
            LaunchedProcess launched = co_await std::move(launching);
            auto finishing = runOn(worker->executor(), task, [worker, plan, launched] {
                return worker->finishLaunch(*plan, launched);
            });
            co_return co_await std::move(finishing);
        }
        case DriverOutcome::Kind::paste: {
            if (!parts_.clipboard) {
                throw NativeFailure::notSupportedYet("Clipboard paste");
            }
            auto plan = std::make_shared<const PastePlan>(*outcome.pastePlan());
            auto latch = parts_.cancellation;
            auto checkCancellation = [latch, task] {
                if ((task && task->isCancelled()) || latch->isCancelled()) {
                    throw NativeFailure::helperCancelled();
                }
            };
            asio::any_io_executor main = main_;
            ClipboardPaste::Operation operation = [worker, plan, task, main](ClipboardPaste::Check check) {
                return dispatchPaste(worker, plan, task, main, std::move(check));
            };
            auto clipboard = parts_.clipboard;
            auto pasting = clipboard->perform(plan->text, plan->format, plan->maxBytes, plan->readTimeout,
                                              std::move(checkCancellation), std::move(operation));
            co_await std::move(pasting);
            co_return JSONValue(
                JSONValue::Object{{"dispatched", JSONValue(true)}, {"verified", JSONValue(false)}});
        }
        case DriverOutcome::Kind::hover: {
            if (!services || !services->systemPointerHover) {
                throw NativeFailure::notSupportedYet("System pointer hover");
            }
            // X11 is reachable from any thread, and the worker's executor is the request's own while it
            // holds the slot, so the pointer moves there and the main loop never waits on the display.
            auto hover = std::make_shared<const SystemPointerHover>(*outcome.systemPointerHover());
            auto latch = parts_.cancellation;
            auto moving = runOn(worker->executor(), task, [services, hover, latch] {
                services->systemPointerHover(*hover, [latch] { latch->check(); });
            });
            co_await std::move(moving);
            co_return AXWorker::hoverResult("system-pointer", true);
        }
    }
    throw NativeFailure::unknownWorkerOutcome();
}

asio::awaitable<JSONValue> RequestCoordinator::performForeground(
    std::shared_ptr<const ForegroundPlan> plan, std::string requestID,
    std::shared_ptr<const TaskCancellation> task) {
    const ExecutionServices* services = parts_.services.get();
    auto worker = parts_.worker;
    auto observe = [worker, plan] { return worker->foregroundObservation(*plan); };
    auto observingBefore = runOn(worker->executor(), task, observe);
    ForegroundObservation before = co_await std::move(observingBefore);
    bool activationRequested = false;
    bool raiseRequested = false;
    if (!plan->index || shouldRaise(*plan, before)) {
        if (!before.frontPid || *before.frontPid != plan->identity.pid) {
            if (!services || !services->activate) {
                throw NativeFailure::notSupportedYet("Application activation");
            }
            parts_.cancellation->check();
            // Activation waits for the window manager; the worker's executor is the request's own.
            auto latch = parts_.cancellation;
            auto activating = runOn(worker->executor(), task, [services, plan, latch] {
                latch->check();
                services->activate(plan->identity);
            });
            co_await std::move(activating);
            activationRequested = true;
        }
        if (plan->index) {
            auto raising = runOn(worker->executor(), task, [worker, plan] { worker->raise(*plan); });
            co_await std::move(raising);
            raiseRequested = true;
        }
    }
    auto observingAfter = runOn(worker->executor(), task, observe);
    ForegroundObservation after = co_await std::move(observingAfter);

    JSONValue::Object foreground;
    foreground["requestId"] = requestID;
    foreground["operation"] = plan->index ? "AXRaise" : "activate";
    foreground["targetPid"] = static_cast<double>(plan->identity.pid);
    foreground["targetWindowId"] =
        plan->targetWindowID ? JSONValue(static_cast<double>(*plan->targetWindowID)) : JSONValue();
    foreground["before"] = before.json();
    foreground["after"] = after.json();
    foreground["activationRequested"] = activationRequested;
    foreground["raiseRequested"] = raiseRequested;
    JSONValue::Object result;
    result["dispatched"] = true;
    result["verified"] = false;
    result["foreground"] = JSONValue(std::move(foreground));
    co_return JSONValue(std::move(result));
}

void RequestCoordinator::shutdown() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    parts_.cancellation->cancel();
    if (deadline_) {
        deadline_->cancel();
        deadline_.reset();
    }
    cancelRequest(NativeFailure::clientDisconnected());
    parts_.channel->shutdownReading();
    if (parts_.restoreClipboard) {
        try {
            parts_.restoreClipboard();
        } catch (const std::exception& error) {
            logLine(std::string("Clipboard restoration failed during shutdown: ") + error.what());
        } catch (...) {
            logLine("Clipboard restoration failed during shutdown: unknown failure");
        }
    }
    active_.reset();
    std::shared_ptr<RequestTask> kept = std::move(operation_);
    operation_.reset();
    if (kept) {
        kept->cancel();
    }
    asio::co_spawn(main_, close(std::move(kept)), asio::detached);
}

asio::awaitable<void> RequestCoordinator::close(std::shared_ptr<RequestTask> kept) {
    auto self = shared_from_this();
    if (kept) {
        auto joining = kept->join();
        co_await std::move(joining);
    }
    if (deadline_) {
        deadline_->cancel();
        deadline_.reset();
    }
    // Nothing more goes out once the task has ended, and the client waits for the end of the connection
    // before it exits: the worker's shutdown, a hop to its thread and back, need not hold it up.
    parts_.channel->close();
    auto worker = parts_.worker;
    try {
        auto closing = runOn(worker->executor(), nullptr, [worker] { worker->shutdown(); });
        co_await std::move(closing);
    } catch (...) {
        // A worker that fails to shut down is closed all the same.
    }
    if (parts_.onClose) {
        parts_.onClose();
    }
}

}  // namespace vek
