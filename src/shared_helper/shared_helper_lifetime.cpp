/*
 * Tracks the helper's connections and settles when it may stop and with which exit status. A
 * connection enters through add(), may have its grace replaced by configure(), and leaves through
 * remove(). Either abort() or a successful finishIfEmpty() sets the stop flag, after which add()
 * refuses. Entries outlive abort(), so finishIfEmpty() yields its status only once remove() has
 * taken out the last one.
 */
#include "shared_helper/shared_helper_lifetime.h"

#include <algorithm>

#include "protocol/cancellation_latch.h"
#include "shared_helper/shared_socket.h"

namespace vek {

bool SharedHelperLifetime::add(ClientID id, std::shared_ptr<SharedSocket> channel,
                               std::shared_ptr<CancellationLatch> latch) {
    std::lock_guard guard(lock_);
    if (stopping_) {
        return false;
    }
    // An id already present has its whole entry replaced, a configured grace included.
    clients_[id] = Client{std::move(channel), std::move(latch), startupTimeout_};
    return true;
}

void SharedHelperLifetime::configure(ClientID id, double graceSeconds) {
    std::lock_guard guard(lock_);
    if (auto found = clients_.find(id); found != clients_.end()) {
        found->second.grace = graceSeconds;
    }
}

void SharedHelperLifetime::remove(ClientID id) {
    // The client's socket and latch are released outside the lock: the last reference closes a descriptor.
    Client removed;
    {
        std::lock_guard guard(lock_);
        auto found = clients_.find(id);
        if (found == clients_.end()) {
            return;
        }
        removed = std::move(found->second);
        clients_.erase(found);
    }
}

double SharedHelperLifetime::shutdownGrace() const {
    std::lock_guard guard(lock_);
    if (clients_.empty()) {
        return startupTimeout_;
    }
    // The most patient client decides: graces of 2 and 5 seconds give 5.
    double grace = 0;
    for (const auto& [id, client] : clients_) {
        grace = std::max(grace, client.grace);
    }
    return grace;
}

bool SharedHelperLifetime::isStopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

std::size_t SharedHelperLifetime::clientCount() const {
    std::lock_guard guard(lock_);
    return clients_.size();
}

bool SharedHelperLifetime::abort(int status) {
    std::vector<Client> copied;
    {
        std::lock_guard guard(lock_);
        // The first status wins: after abort(1), abort(0) changes nothing.
        if (stopping_) {
            return false;
        }
        stopping_ = true;
        status_ = status;
        for (const auto& [id, client] : clients_) {
            // The copied shared pointers keep channel and latch alive if remove() runs once the
            // lock is released.
            copied.push_back(client);
        }
    }
    // Entries stay registered until each connection reports its end; closing wakes its reader and any
    // writer stuck on a slow peer.
    for (Client& client : copied) {
        client.latch->cancel();
        client.channel->close();
    }
    return true;
}

std::optional<int> SharedHelperLifetime::finishIfEmpty() {
    std::lock_guard guard(lock_);
    if (!clients_.empty()) {
        return std::nullopt;
    }
    // Set under the same lock as the empty check, so no add() can slip in between.
    stopping_ = true;
    return status_;
}

}  // namespace vek
