#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/native_serial_executor.h"
#include "execution/event_loop.h"
#include "execution/helper_configuration.h"
#include "shared_helper/native_signals.h"
#include "shared_helper/runtime_directory.h"
#include "shared_helper/shared_helper_lifetime.h"
#include "shared_helper/shared_helper_lock.h"
#include "shared_helper/shared_helper_options.h"
#include "worker/operation_driver.h"

namespace vek {

class CancellationLatch;
class ClipboardPaste;
class NativeDeadline;
class RequestCoordinator;
class RequestScheduler;
class SharedSocket;

// The shared helper of one runtime key: owns the listening socket, accepts connections of this user only,
// checks each hello, and gives every accepted connection its own request coordinator. All connections
// share one scheduler, so one native operation runs at a time across every client.
//
// Lifetime: it announces readiness once, lives exactly as long as it has clients (plus the startup timeout
// for the first one), and ends on SIGTERM/SIGINT (143/130), on a fatal failure of a connection or the loss
// of its desktop (1), or when its last client leaves (0). A stop that does not wind down within the largest
// client grace is finished by a hard exit.
//
// Threads: create(), start() and every member below on the main context, except what the accept loop
// ("qor.vek.accept", which also takes a hello that arrives at once) and the hello readers ("qor.vek.hello",
// one per connection whose hello is late or refused) do through `lifetime_` and posts. Owner: the serve
// mode's entry point, for the life of the process.
class SharedHelperServer : public std::enable_shared_from_this<SharedHelperServer> {
public:
    // What each connection gets besides the shared scheduler: its worker and its clipboard restoration.
    struct ConnectionParts {
        std::shared_ptr<OperationDriver> worker;
        std::function<void()> restoreClipboard;     // may be empty
        std::shared_ptr<ClipboardPaste> clipboard;  // may be null: paste then answers "UNSUPPORTED"
    };
    struct Wiring {
        std::shared_ptr<const ExecutionServices> services;  // may be null
        std::function<ConnectionParts(const HelperConfiguration&, std::shared_ptr<CancellationLatch>)>
            connection;
        // Registers a callback that runs once, on any thread, when the desktop this helper is bound to went
        // away (its display server ended). May be empty.
        std::function<void(std::function<void()>)> onDesktopLost;
        // Run once the process no longer serves (socket, record and locks gone): keeps what must outlive
        // the helper, such as the clipboard contents it owns. May block; may be empty.
        std::function<void()> keepClipboard;
    };
    // Builds the wiring once the process knows it will serve. Only the entry point links a platform
    // backend, so it hands this in.
    using WiringFactory = std::function<Wiring()>;

    // Prepares the directory, takes the version and executable locks, removes a stale readiness record and
    // listens. Null when a helper of this key already runs: its readiness record has then been written to
    // standard output (the launcher that raced another one still reads a ready line from its child).
    // Throws NativeFailure ("NATIVE_RUNTIME_CONFLICT" when a helper of another build started from the same
    // executable path still runs).
    static std::shared_ptr<SharedHelperServer> create(EventLoop& loop, const SharedHelperOptions& options,
                                                      const WiringFactory& makeWiring);

    ~SharedHelperServer();
    SharedHelperServer(const SharedHelperServer&) = delete;
    SharedHelperServer& operator=(const SharedHelperServer&) = delete;

    // Arms signals and the startup timer, publishes readiness (record file, then the ready line on standard
    // output, which is then closed) and starts accepting. Call once, before the loop runs. Throws.
    void start();

    // The exit status once the loop has stopped.
    int exitStatus() const { return exitStatus_; }
    // What the wiring wants run after the server is gone (see Wiring::keepClipboard).
    std::function<void()> keepClipboard() const { return wiring_.keepClipboard; }

    // Disarms the hard stop that a signal or a fatal failure armed. The entry point calls it once the
    // server and every thread it owned are gone, so a wind-down that hangs (a worker or the application
    // queue stuck on a desktop that stopped answering) still ends by the hard stop, while the process may
    // live on afterwards (as the owner of the clipboard it restored).
    static void cancelHardStop();

    struct Private;
    SharedHelperServer(Private, EventLoop& loop, const SharedHelperOptions& options);

private:
    using ClientID = SharedHelperLifetime::ClientID;

    void acceptLoop();
    // `hello`: the line the accept loop already took, if it was there in time.
    void admit(ClientID id, std::shared_ptr<SharedSocket> channel, std::shared_ptr<CancellationLatch> latch,
               std::optional<std::string> hello);
    void helloFinished(ClientID id);
    asio::awaitable<void> connected(ClientID id, std::shared_ptr<SharedSocket> channel,
                                    std::shared_ptr<CancellationLatch> latch,
                                    HelperConfiguration configuration);
    void dropClient(ClientID id, const std::shared_ptr<SharedSocket>& channel);
    void closeConnections();
    void exitIfEmpty();
    void abort(double grace, int status);
    void desktopLost();
    void wakeAcceptLoop();

    EventLoop& loop_;
    SharedHelperOptions options_;
    RuntimeDirectory runtime_;
    Wiring wiring_;
    std::optional<SharedHelperLock> versionLock_;
    std::optional<SharedHelperLock> executableLock_;
    std::shared_ptr<SharedSocket> listener_;
    std::shared_ptr<SharedHelperLifetime> lifetime_;
    std::shared_ptr<RequestScheduler> scheduler_;
    std::string instanceID_;
    std::string readyRecord_;  // the encoded readiness record, without line feed
    int wakeDescriptor_ = -1;  // eventfd that ends the accept loop's wait

    // Main context only.
    std::map<ClientID, std::shared_ptr<RequestCoordinator>> connections_;
    std::map<ClientID, std::unique_ptr<NativeSerialExecutor>> helloReaders_;
    std::shared_ptr<NativeDeadline> startupDeadline_;
    std::unique_ptr<NativeSignals> signals_;
    bool exited_ = false;
    int exitStatus_ = 0;

    // Declared last: destroyed (joined) first, while everything its loop touches still exists.
    std::unique_ptr<NativeSerialExecutor> acceptor_;
};

}  // namespace vek
