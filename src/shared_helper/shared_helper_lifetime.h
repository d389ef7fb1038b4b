#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vek {

class CancellationLatch;
class SharedSocket;

// The shared helper's registry of clients and its stop state: every connection from accept until it is
// gone (including those still in their hello), whether the helper has begun to stop, and with which exit
// status. The helper lives exactly as long as it has clients; once stopping, no client is added, so the
// registry can only shrink.
//
// Threads: any (the accept thread registers, the main context removes, signal and fatal paths abort).
// `lock_` is never held across a system call that can wait or a call into another object: abort() copies
// the clients and closes their sockets outside it. Owner: the server.
class SharedHelperLifetime {
public:
    using ClientID = std::uint64_t;

    explicit SharedHelperLifetime(double startupTimeoutSeconds) : startupTimeout_(startupTimeoutSeconds) {}

    // Registers a client with the startup timeout as its grace. False (and nothing registered) once
    // stopping.
    bool add(ClientID id, std::shared_ptr<SharedSocket> channel, std::shared_ptr<CancellationLatch> latch);
    // Replaces a registered client's grace (its configured shutdown grace); unknown ids are ignored.
    void configure(ClientID id, double graceSeconds);
    void remove(ClientID id);

    // The largest grace among the clients, or the startup timeout when there are none.
    double shutdownGrace() const;
    bool isStopping() const;
    std::size_t clientCount() const;

    // Begins stopping with `status` (first call only): cancels every client's latch and closes its socket,
    // so readers, writers and native work wind down. Answers false when already stopping. The caller arms
    // the hard stop.
    bool abort(int status);

    // When no client is left: marks stopping and answers the exit status to use; else none.
    std::optional<int> finishIfEmpty();

private:
    struct Client {
        std::shared_ptr<SharedSocket> channel;
        std::shared_ptr<CancellationLatch> latch;
        double grace;
    };

    mutable std::mutex lock_;
    std::map<ClientID, Client> clients_;  // guarded by lock_
    bool stopping_ = false;               // guarded by lock_; never cleared
    int status_ = 0;                      // guarded by lock_
    const double startupTimeout_;
};

}  // namespace vek
