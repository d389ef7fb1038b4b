#include "shared_helper/shared_helper_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <mutex>

#include "base/file_descriptor.h"
#include "execution/jsonl_input.h"
#include "execution/jsonl_writer.h"
#include "execution/native_deadline.h"
#include "execution/request_coordinator.h"
#include "execution/request_scheduler.h"
#include "protocol/cancellation_latch.h"
#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

// How long the accept loop pauses when the process or the system is out of descriptors: long enough
// that a backlog of waiting connections does not turn the loop into a spin, short enough that clients
// get in soon after descriptors are freed.
constexpr int acceptBackOffMilliseconds = 100;

// How long the accept loop waits for a new connection's hello before handing the read to a thread of its
// own. A client writes its hello right after connecting, so it is nearly always there by now or within
// this wait, and the connection is spared a thread and two hand-overs; a silent peer holds the next
// accept up for no longer than this.
constexpr double helloWaitOnAccept = 0.005;

std::string newInstanceID() {
    uuid_t value;
    uuid_generate_random(value);
    char text[37];
    uuid_unparse_upper(value, text);
    return text;
}

void writeAllToStandardOutput(std::string_view bytes) {
    if (!writeAll(STDOUT_FILENO, bytes)) {
        throw NativeFailure::systemCall("Writing helper readiness", errno);
    }
}

// Begins stopping (first call only) and arms the hard stop: if the connections have not wound down
// within `grace`, the process ends at once with `status`, exit handlers skipped, because something is
// stuck and waiting longer helps nobody. Safe from any thread.
// The armed hard stop; a stop that wound down cancels it, because the process may live on afterwards (as
// the owner of the clipboard it restored).
std::mutex hardStopLock;
std::shared_ptr<NativeDeadline> hardStop;

void beginStop(SharedHelperLifetime& lifetime, double grace, int status) {
    if (lifetime.abort(status)) {
        auto deadline = NativeDeadline::start(grace, [status] { ::_exit(status); });
        std::lock_guard guard(hardStopLock);
        hardStop = std::move(deadline);
    }
}

void signalEventDescriptor(int descriptor) {
    std::uint64_t one = 1;
    (void)!::write(descriptor, &one, sizeof one);
}

}  // namespace

struct SharedHelperServer::Private {};

void SharedHelperServer::cancelHardStop() {
    std::lock_guard guard(hardStopLock);
    if (hardStop) {
        hardStop->cancel();
        hardStop.reset();
    }
}

SharedHelperServer::SharedHelperServer(Private, EventLoop& loop, const SharedHelperOptions& options)
    : loop_(loop),
      options_(options),
      runtime_(options),
      lifetime_(std::make_shared<SharedHelperLifetime>(options.startupTimeout)),
      scheduler_(std::make_shared<RequestScheduler>()),
      instanceID_(newInstanceID()) {}

std::shared_ptr<SharedHelperServer> SharedHelperServer::create(EventLoop& loop,
                                                               const SharedHelperOptions& options,
                                                               const WiringFactory& makeWiring) {
    auto server = std::make_shared<SharedHelperServer>(Private{}, loop, options);
    const RuntimeDirectory& runtime = server->runtime_;
    runtime.prepare();

    server->versionLock_ = SharedHelperLock::acquire(runtime.versionLockPath());
    if (!server->versionLock_) {
        // Another helper of this build runs or is starting: pass its record on as our own ready line.
        writeAllToStandardOutput(runtime.existingReady());
        return nullptr;
    }
    // A new build has another key, so its version lock is free; the helper of the old build started from
    // the same path still holds this one as long as it has clients.
    server->executableLock_ = SharedHelperLock::acquire(runtime.executableLockPath());
    if (!server->executableLock_) {
        throw NativeFailure::runtimeConflict();
    }
    if (::unlink(runtime.readyPath().c_str()) != 0 && errno != ENOENT) {
        throw SharedSocket::failure("Removing stale helper readiness record");
    }
    server->listener_ = SharedSocket::listen(runtime.socketPath());
    // The accept loop waits in poll; a non-blocking listener keeps a connection that vanished between
    // poll and accept from blocking it.
    int flags = ::fcntl(server->listener_->descriptor(), F_GETFL);
    if (flags < 0 || ::fcntl(server->listener_->descriptor(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw SharedSocket::failure("Listening on helper socket");
    }
    server->wakeDescriptor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->wakeDescriptor_ < 0) {
        throw SharedSocket::failure("Listening on helper socket");
    }
    server->readyRecord_ = encodeDefault(runtime.ready(static_cast<int>(::getpid()), server->instanceID_));
    // Only now that this process serves: a process that passes another helper's record on never opens the
    // desktop.
    server->wiring_ = makeWiring();
    return server;
}

SharedHelperServer::~SharedHelperServer() {
    // First: the signal handler uses the lifetime and the wake descriptor.
    signals_.reset();
    // Normally everything is already gone (exitIfEmpty); on an early failure, close the remaining clients so
    // the threads joined below end promptly.
    lifetime_->abort(1);
    wakeAcceptLoop();
    acceptor_.reset();
    helloReaders_.clear();
    connections_.clear();
    if (wakeDescriptor_ >= 0) {
        ::close(wakeDescriptor_);
    }
}

void SharedHelperServer::start() {
    std::weak_ptr<SharedHelperServer> weak = weak_from_this();
    asio::any_io_executor main = loop_.executor();
    // On the signals thread, so that a busy main loop cannot hold the stop up: the grace, the clients'
    // sockets and latches and the hard stop are all safe from any thread. `this` stays valid there because
    // the destructor and exitIfEmpty join that thread before anything it touches goes.
    signals_ = std::make_unique<NativeSignals>([this, weak, main](int signal) {
        // SIGTERM gives 143 and SIGINT 130, as a process ended by the signal would report.
        abort(lifetime_->shutdownGrace(), 128 + signal);
        asio::post(main, [weak] {
            if (auto self = weak.lock()) {
                self->closeConnections();
                self->exitIfEmpty();
            }
        });
    });
    if (wiring_.onDesktopLost) {
        wiring_.onDesktopLost([weak, main] {
            asio::post(main, [weak] {
                if (auto self = weak.lock()) {
                    self->desktopLost();
                }
            });
        });
    }
    startupDeadline_ = NativeDeadline::start(options_.startupTimeout, [weak, main] {
        asio::post(main, [weak] {
            if (auto self = weak.lock()) {
                self->exitIfEmpty();
            }
        });
    });

    runtime_.publishReady(readyRecord_);
    writeAllToStandardOutput(readyRecord_ + "\n");
    // Standard output is the launcher's readiness pipe; it must see the end of it. /dev/null takes the
    // descriptor's place instead of leaving it closed, so descriptor 1 can never be reused for a client
    // socket that a stray write to standard output would then corrupt.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        throw NativeFailure::systemCall("Closing helper readiness output", errno);
    }
    ::close(null);

    acceptor_ = std::make_unique<NativeSerialExecutor>("qor.vek.accept");
    acceptor_->enqueue([this] { acceptLoop(); });
}

void SharedHelperServer::wakeAcceptLoop() {
    if (wakeDescriptor_ >= 0) {
        signalEventDescriptor(wakeDescriptor_);
    }
}

void SharedHelperServer::desktopLost() {
    // Every client of this helper works on that desktop, and a new server may already answer under the
    // same display name: stopping is the only safe answer. Clients see their helper close; the next client
    // of the desktop starts a new helper, which fails clearly where a display is needed.
    static constexpr std::string_view line =
        "qor-vek-native: The display of this helper's desktop went away; the shared helper stops\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    abort(lifetime_->shutdownGrace(), 1);
    closeConnections();
    exitIfEmpty();
}

void SharedHelperServer::abort(double grace, int status) {
    beginStop(*lifetime_, grace, status);
    wakeAcceptLoop();
}

// On the accept executor. Touches only the listener, the wake descriptor, the lifetime and posts to the
// main context; the server outlives this loop (the executor is joined in exitIfEmpty or the destructor).
void SharedHelperServer::acceptLoop() {
    std::weak_ptr<SharedHelperServer> weak = weak_from_this();
    asio::any_io_executor main = loop_.executor();
    ClientID nextID = 1;
    const uid_t owner = ::getuid();
    int pause = -1;
    // A listener that fails for good stops the helper as a fatal failure does.
    auto stopOnFailure = [this, weak, main] {
        beginStop(*lifetime_, lifetime_->shutdownGrace(), 1);
        asio::post(main, [weak] {
            if (auto self = weak.lock()) {
                self->closeConnections();
                self->exitIfEmpty();
            }
        });
    };
    while (!lifetime_->isStopping()) {
        pollfd watched[2] = {{listener_->descriptor(), static_cast<short>(pause < 0 ? POLLIN : 0), 0},
                             {wakeDescriptor_, POLLIN, 0}};
        int ready = ::poll(watched, 2, pause);
        if (watched[1].revents != 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            stopOnFailure();
            return;
        }
        if (pause >= 0 && ready == 0) {
            pause = -1;  // the back-off is over; try again
        }
        if (ready <= 0) {
            continue;
        }
        int descriptor = ::accept4(listener_->descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            int error = errno;
            switch (error) {
                case EINTR:
                case EAGAIN:
                case ECONNABORTED:
                case EPROTO:
                    continue;  // the connection went away before we took it
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // Out of descriptors or memory: the waiting connection stays readable, so retrying at
                    // once would spin. Pause and let connections finish instead of ending the helper.
                    pause = acceptBackOffMilliseconds;
                    continue;
                default:
                    if (!lifetime_->isStopping()) {
                        stopOnFailure();
                    }
                    return;
            }
        }
        std::shared_ptr<SharedSocket> channel = SharedSocket::adopt(descriptor);
        // Only the owning user may reach the helper. The directory already keeps others out; this check
        // holds even if it did not. A stranger gets no reply at all.
        bool sameUser = false;
        try {
            sameUser = channel->peerUserID("Checking helper client") == owner;
        } catch (const NativeFailure&) {
        }
        if (!sameUser) {
            channel->close();
            continue;
        }
        ClientID id = nextID++;
        auto latch = std::make_shared<CancellationLatch>();
        if (!lifetime_->add(id, channel, latch)) {
            channel->close();
            return;
        }
        std::optional<std::string> hello = channel->takeWaitingHello(helloWaitOnAccept);
        asio::post(main, [weak, id, channel, latch, hello = std::move(hello)]() mutable {
            if (auto self = weak.lock()) {
                self->admit(id, channel, latch, std::move(hello));
            }
        });
    }
}

void SharedHelperServer::admit(ClientID id, std::shared_ptr<SharedSocket> channel,
                               std::shared_ptr<CancellationLatch> latch, std::optional<std::string> hello) {
    if (hello) {
        std::optional<HelperConfiguration> configuration;
        try {
            configuration = HelperConfiguration::fromHello(*hello, options_.runtimeKey);
        } catch (...) {
            // Answered below, on the thread that may wait for a slow peer to take the error line.
        }
        if (configuration) {
            asio::co_spawn(loop_.executor(), connected(id, channel, latch, std::move(*configuration)),
                           asio::detached);
            return;
        }
    }
    // The hello is read (or refused) on a thread of its own: a client that connects and stays silent holds
    // up only itself, for at most the startup timeout, never the timers or other clients' hellos.
    auto reader = std::make_unique<NativeSerialExecutor>("qor.vek.hello");
    std::weak_ptr<SharedHelperServer> weak = weak_from_this();
    asio::any_io_executor main = loop_.executor();
    double timeout = options_.startupTimeout;
    std::string key = options_.runtimeKey;
    reader->enqueue([weak, main, id, channel, latch, timeout, key, hello = std::move(hello)] {
        std::optional<HelperConfiguration> configuration;
        NativeFailure failure = NativeFailure::invalidHello();
        try {
            configuration = HelperConfiguration::fromHello(hello ? *hello : channel->readHello(timeout), key);
        } catch (const NativeFailure& raised) {
            failure = raised;
        } catch (...) {
            // Not JSON, or anything else that is not one of our failures: the generic answer above.
        }
        if (!configuration) {
            try {
                channel->write(failure.errorLine(), timeout);
            } catch (const NativeFailure&) {
                // The client may already be gone; it is dropped either way.
            }
            channel->close();
        }
        asio::post(main, [weak, id, channel, latch, configuration] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->helloFinished(id);
            if (configuration) {
                asio::co_spawn(self->loop_.executor(), self->connected(id, channel, latch, *configuration),
                               asio::detached);
            } else {
                self->dropClient(id, channel);
            }
        });
    });
    helloReaders_[id] = std::move(reader);
}

void SharedHelperServer::helloFinished(ClientID id) {
    // The reader's job has posted this as its last step; joining its thread waits only for that return.
    helloReaders_.erase(id);
}

asio::awaitable<void> SharedHelperServer::connected(ClientID id, std::shared_ptr<SharedSocket> channel,
                                                    std::shared_ptr<CancellationLatch> latch,
                                                    HelperConfiguration configuration) {
    auto self = shared_from_this();
    if (lifetime_->isStopping()) {
        dropClient(id, channel);
        co_return;
    }
    lifetime_->configure(id, configuration.shutdownGraceSeconds);
    bool sent = true;
    // The ready record is small and the connection's first output, so it nearly always goes out from here
    // at once, before the connection's threads are made: the client sends its first request meanwhile.
    // Only what the socket does not take waits on the writer's thread.
    std::string record = encodeWireLine(runtime_.ready(static_cast<int>(::getpid()), instanceID_));
    std::size_t written = 0;
    try {
        written = channel->writeAvailable(record);
    } catch (...) {
        sent = false;
    }
    auto writer = std::make_shared<JSONLWriter>(configuration.maxResponseBytes, channel,
                                                configuration.shutdownGraceSeconds);
    if (sent && written < record.size()) {
        try {
            // Named before the co_await: GCC 12 can destroy a temporary inside a co_await expression twice.
            auto rest = writer->writeEncoded(record.substr(written));
            co_await std::move(rest);
        } catch (...) {
            sent = false;
        }
    }
    std::optional<ConnectionParts> parts;
    if (sent) {
        try {
            parts = wiring_.connection(configuration, latch);
        } catch (const NativeFailure& failure) {
            std::string line = failure.code() + ": " + failure.message() + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
    }
    if (!parts) {
        dropClient(id, channel);
        co_return;
    }

    std::weak_ptr<SharedHelperServer> weak = weak_from_this();
    asio::any_io_executor main = loop_.executor();
    std::shared_ptr<SharedHelperLifetime> lifetime = lifetime_;
    RequestCoordinator::Parts coordinatorParts{
        configuration,
        latch,
        std::move(parts->worker),
        std::make_shared<JSONLInput>(configuration.maxRequestBytes, latch, channel),
        writer,
        channel,
        scheduler_,
        wiring_.services,
        std::move(parts->restoreClipboard),
        [weak, id, channel] {
            if (auto server = weak.lock()) {
                server->dropClient(id, channel);
            }
        },
        [weak, main, lifetime](NativeFailure, double grace) {
            // Any thread: stop at once (latches, sockets, hard stop), then close the coordinators in order.
            beginStop(*lifetime, grace, 1);
            asio::post(main, [weak] {
                if (auto server = weak.lock()) {
                    server->wakeAcceptLoop();
                    server->closeConnections();
                }
            });
        },
        std::move(parts->clipboard)};
    auto coordinator = RequestCoordinator::create(loop_.executor(), std::move(coordinatorParts));
    connections_[id] = coordinator;
    if (startupDeadline_) {
        startupDeadline_->cancel();
    }
    coordinator->start();
}

void SharedHelperServer::dropClient(ClientID id, const std::shared_ptr<SharedSocket>& channel) {
    channel->close();
    connections_.erase(id);
    lifetime_->remove(id);
    exitIfEmpty();
}

void SharedHelperServer::closeConnections() {
    // shutdown() may call back into dropClient, which edits the map: walk a copy.
    auto coordinators = connections_;
    for (auto& [id, coordinator] : coordinators) {
        coordinator->shutdown();
    }
}

void SharedHelperServer::exitIfEmpty() {
    if (exited_) {
        return;
    }
    std::optional<int> status = lifetime_->finishIfEmpty();
    if (!status) {
        return;
    }
    exited_ = true;
    exitStatus_ = *status;
    wakeAcceptLoop();
    acceptor_.reset();
    listener_->close();
    // Only this process, holding the version lock, can have made these two files.
    ::unlink(runtime_.socketPath().c_str());
    ::unlink(runtime_.readyPath().c_str());
    if (startupDeadline_) {
        startupDeadline_->cancel();
    }
    // The hard stop stays armed until the entry point has destroyed the server: joining the connections'
    // and the services' threads can still hang on a desktop that stopped answering.
    signals_.reset();
    loop_.stop();
}

}  // namespace vek
