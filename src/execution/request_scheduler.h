#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/json_value.h"

namespace vek {

class CancellationLatch;
class TaskCancellation;

// The process-wide native-operation slot: operations of every connection run one at a time, in the order
// they asked. The slot passes straight from its owner to the oldest waiter, so a waiter never exists
// while the slot is free. A waiting task that is cancelled leaves the queue at once.
//
// Threads: main context only; waiters are resumed there (their cancellation slot is emitted there too,
// see RequestTask). Owner: the server, shared by every coordinator; it outlives them.
class RequestScheduler {
public:
    using Ticket = std::uint64_t;
    using Operation = std::function<asio::awaitable<JSONValue>()>;

    // Takes the slot (failing with "Queued operation cancelled" when the latch is set or `task` is
    // cancelled before or while waiting), checks both again (failing with "Helper operation cancelled"),
    // runs `operation` holding the slot, releases it whatever happens and returns the value or rethrows.
    asio::awaitable<JSONValue> perform(const CancellationLatch& cancellation, const TaskCancellation& task,
                                       Operation operation);

    // The pieces of perform, for callers that need the ticket themselves.
    Ticket newTicket() { return nextTicket_++; }
    asio::awaitable<void> acquire(Ticket ticket, const CancellationLatch& cancellation,
                                  const TaskCancellation& task);
    // Withdraws a waiting ticket; a ticket that is not waiting is ignored.
    void cancel(Ticket ticket);
    // Frees the slot or hands it to the oldest waiter; only the owner calls it.
    void release(Ticket ticket);

    std::optional<Ticket> owner() const { return owner_; }
    std::size_t waitingCount() const { return waiting_.size(); }

private:
    struct Waiting {
        Ticket ticket;
        std::function<void(std::exception_ptr)> resume;  // posts the waiter's continuation
        asio::cancellation_slot slot;                    // the waiter's, cleared when it is resumed normally
    };

    std::optional<Ticket> owner_;
    std::deque<Waiting> waiting_;
    Ticket nextTicket_ = 1;
};

}  // namespace vek
