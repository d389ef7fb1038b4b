#pragma once

// A shared helper in miniature for tests and benchmarks: a main thread running the event loop, one
// scheduler, and connections over socketpairs whose coordinator drives a scripted worker. The test holds
// the client end of each socketpair and speaks JSON Lines on it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/native_serial_executor.h"
#include "capture/capture_completion.h"
#include "capture/capture_target.h"
#include "capture/screenshot_trace.h"
#include "execution/event_loop.h"
#include "execution/helper_configuration.h"
#include "execution/jsonl_input.h"
#include "execution/jsonl_writer.h"
#include "execution/request_coordinator.h"
#include "execution/request_scheduler.h"
#include "execution/run_on.h"
#include "input/clipboard_paste.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"
#include "shared_helper/shared_socket.h"
#include "worker/operation_driver.h"

namespace vek::testing {

// A gate that worker scripts wait on; opened by the test.
class Gate {
public:
    void open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool isOpen() const {
        std::lock_guard guard(lock_);
        return open_;
    }
    // Waits until open. With a latch: checks it (and the task's cancellation) every millisecond, the way
    // accessibility work notices cancellation between calls.
    void wait(const CancellationLatch* latch = nullptr) const {
        std::unique_lock guard(lock_);
        while (!open_) {
            if (latch) {
                guard.unlock();
                latch->check();
                guard.lock();
            }
            changed_.wait_for(guard, std::chrono::milliseconds(1));
        }
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool open_ = false;
};

// The worker stand-in: every call runs on its own "qor.vek.ax" executor, like AXWorker.
class ScriptedWorker : public OperationDriver {
public:
    using Script = std::function<DriverOutcome(const std::string& method, const RequestParameters& params)>;

    explicit ScriptedWorker(Script script) : script_(std::move(script)) {}

    NativeSerialExecutor& executor() override { return executor_; }
    DriverOutcome execute(const std::string& method, const RequestParameters& params,
                          const ApplicationCatalogSnapshot*, const InstalledApplication*,
                          ScreenshotTrace*) override {
        executor_.checkIsolated();
        return script_(method, params);
    }
    void shutdown() override {
        executor_.checkIsolated();
        shutdowns.fetch_add(1);
    }
    void performPaste(const PastePlan& plan, const std::function<void()>& beforeDispatch) override {
        executor_.checkIsolated();
        PasteScript script;
        {
            std::lock_guard guard(pasteLock_);
            script = onPaste_;
        }
        if (!script) {
            OperationDriver::performPaste(plan, beforeDispatch);
            return;
        }
        script(plan, beforeDispatch);
    }
    // {"window": the target's window number, "pixelWidth": the image's width}.
    JSONValue finishCapture(const CaptureTarget& target, const CapturedPNG& image,
                            const ScreenshotTrace* trace) override {
        executor_.checkIsolated();
        if (trace) {
            trace->mark("postflight.begin");
        }
        return JSONValue::Object{{"window", JSONValue(static_cast<double>(target.window.windowID))},
                                 {"pixelWidth", JSONValue(static_cast<double>(image.width))}};
    }

    using PasteScript = std::function<void(const PastePlan&, const std::function<void()>& beforeDispatch)>;

    // The paste dispatch. The worker's executor reads it, so it is handed over under a lock.
    void setOnPaste(PasteScript script) {
        std::lock_guard guard(pasteLock_);
        onPaste_ = std::move(script);
    }

    std::atomic<int> shutdowns{0};

private:
    std::mutex pasteLock_;
    PasteScript onPaste_;
    Script script_;
    NativeSerialExecutor executor_{"qor.vek.ax"};
};

// The client end of one connection.
class Client {
public:
    explicit Client(int descriptor) : descriptor_(descriptor) {}
    ~Client() { closeSocket(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& text) const {
        std::size_t offset = 0;
        while (offset < text.size()) {
            ssize_t sent = ::send(descriptor_, text.data() + offset, text.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            offset += static_cast<std::size_t>(sent);
        }
    }
    void sendLine(const std::string& line) const { send(line + "\n"); }

    // The next line without its line feed; none at end of stream or when nothing came within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (ended_) {
                return std::nullopt;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd waiting{descriptor_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[65536];
            ssize_t count = ::read(descriptor_, chunk, sizeof chunk);
            if (count <= 0) {
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // True when the helper closed the connection (after any lines still buffered were read).
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && std::chrono::steady_clock::now() < until) {
            if (!readLine(std::chrono::milliseconds(50)) && ended_) {
                break;
            }
        }
        return ended_;
    }

    // Whether some bytes of a reply are waiting (the helper began writing).
    bool readable(std::chrono::milliseconds timeout) const {
        pollfd waiting{descriptor_, POLLIN, 0};
        return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
    }

    void closeSocket() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }
    void shutdownWriting() const { ::shutdown(descriptor_, SHUT_WR); }
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
    std::string buffer_;
    bool ended_ = false;
};

struct ConnectionRecord {
    std::shared_ptr<ScriptedWorker> worker;
    std::shared_ptr<CancellationLatch> latch;
    std::unique_ptr<Client> client;
    std::promise<void> closedPromise;
    std::shared_future<void> closed{closedPromise.get_future().share()};
    std::atomic<int> closeCount{0};
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return closed.wait_for(timeout) == std::future_status::ready;
    }
};

// The server in miniature: owns the main thread, the scheduler and the coordinators.
class Helper {
public:
    Helper() : scheduler_(std::make_shared<RequestScheduler>()), thread_([this] { loop.run(); }) {}
    ~Helper() {
        // As the server does at exit: close every connection and let each finish (its task, its worker's
        // shutdown) before the main context goes away, since they all hold work on it.
        closeAll();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (coordinatorCount() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        onMain([this] { coordinators_.clear(); });
        loop.stop();
        thread_.join();
    }

    template <class F>
    auto onMain(F function) -> std::invoke_result_t<F&> {
        return blockingCallOn(loop.executor(), std::move(function));
    }

    // A new connection with a coordinator started on the main thread; writeTimeout defaults to the grace.
    std::shared_ptr<ConnectionRecord> connect(HelperConfiguration configuration,
                                              ScriptedWorker::Script script,
                                              std::optional<double> writeTimeout = {},
                                              std::shared_ptr<CancellationLatch> latch = nullptr) {
        int descriptors[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors);
        auto record = std::make_shared<ConnectionRecord>();
        record->worker = std::make_shared<ScriptedWorker>(std::move(script));
        record->latch = latch ? std::move(latch) : std::make_shared<CancellationLatch>();
        record->client = std::make_unique<Client>(descriptors[1]);
        auto channel = SharedSocket::adopt(descriptors[0]);
        onMain([&, channel] {
            std::uint64_t id = nextID_++;
            RequestCoordinator::Parts parts;
            parts.configuration = configuration;
            parts.cancellation = record->latch;
            parts.worker = record->worker;
            parts.input = std::make_shared<JSONLInput>(configuration.maxRequestBytes, record->latch, channel);
            parts.writer =
                std::make_shared<JSONLWriter>(configuration.maxResponseBytes, channel,
                                              writeTimeout.value_or(configuration.shutdownGraceSeconds));
            parts.channel = channel;
            parts.scheduler = scheduler_;
            parts.services = services;
            if (clipboard) {
                parts.clipboard = clipboard;
                parts.restoreClipboard = [paste = clipboard] { paste->restorePending(); };
            }
            std::weak_ptr<ConnectionRecord> weakRecord = record;
            parts.onClose = [this, id, channel, weakRecord] {
                channel->close();
                coordinators_.erase(id);
                if (auto alive = weakRecord.lock()) {
                    if (alive->closeCount.fetch_add(1) == 0) {
                        alive->closedPromise.set_value();
                    }
                }
            };
            parts.onFatal = [this](NativeFailure failure, double grace) {
                std::lock_guard guard(fatalLock_);
                fatal.emplace_back(std::move(failure), grace);
            };
            auto coordinator = RequestCoordinator::create(loop.executor(), std::move(parts));
            coordinators_[id] = coordinator;
            coordinator->start();
        });
        return record;
    }

    std::size_t waitingCount() {
        return onMain([this] { return scheduler_->waitingCount(); });
    }
    std::size_t coordinatorCount() {
        return onMain([this] { return coordinators_.size(); });
    }
    std::vector<std::pair<NativeFailure, double>> fatalCalls() {
        std::lock_guard guard(fatalLock_);
        return fatal;
    }
    void closeAll() {
        onMain([this] {
            auto all = coordinators_;
            for (auto& [id, coordinator] : all) {
                coordinator->shutdown();
            }
        });
    }

    EventLoop loop;
    std::shared_ptr<const ExecutionServices> services;
    // Given to the connections made afterwards.
    std::shared_ptr<ClipboardPaste> clipboard;

private:
    std::shared_ptr<RequestScheduler> scheduler_;
    std::map<std::uint64_t, std::shared_ptr<RequestCoordinator>> coordinators_;  // main thread only
    std::uint64_t nextID_ = 1;
    std::mutex fatalLock_;
    std::vector<std::pair<NativeFailure, double>> fatal;
    std::thread thread_;
};

// Open descriptors and threads of this process, for leak checks.
inline std::size_t countEntries(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}
inline std::size_t openDescriptors() {
    return countEntries("/proc/self/fd");
}
inline std::size_t runningThreads() {
    return countEntries("/proc/self/task");
}

}  // namespace vek::testing
