#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/native_serial_executor.h"
#include "protocol/json_value.h"

namespace vek {

class LineChannel;

// Encodes and writes a connection's outgoing lines, replies and diagnostics alike, one at a time and in
// the order they were queued, so lines never interleave.
//
// Threads: write() is awaited from the main context; diagnostic() from any thread. A short reply with
// nothing queued before it is encoded and sent from the main context in one send that never waits (a hop
// to the output queue and back costs more than the reply); everything else, and whatever the socket does
// not take at once, is encoded and written on the output queue "qor.vek.socket-output". Owner: the
// connection's coordinator (shared with the server, which builds it). Destruction lets queued lines finish
// (each bounded by writeTimeout) and joins the queue's thread.
class JSONLWriter {
public:
    // The diagnostic line to send at each stage of one reply's write ("response.encode.begin", ".end",
    // "response.write.begin", ".end"); called on the output queue. Empty: no diagnostics.
    using StageDiagnostics = std::function<JSONValue(std::string_view stage)>;

    // `limit`: the longest encoded line, line feed included (maxResponseBytes). `writeTimeout`: the bound
    // on one line's socket write, in seconds.
    JSONLWriter(std::int64_t limit, std::shared_ptr<LineChannel> channel, double writeTimeout);
    JSONLWriter(const JSONLWriter&) = delete;
    JSONLWriter& operator=(const JSONLWriter&) = delete;

    // Completes once the whole line is written; throws the NativeFailure that stopped it
    // ("NATIVE_RESPONSE_LIMIT" when the line is too long, in which case nothing was written). With stage
    // diagnostics, their lines go out around the reply's encoding and writing.
    asio::awaitable<void> write(JSONValue value, StageDiagnostics stages = {});

    // Writes bytes that are already encoded (the rest of a line whose beginning the caller sent itself
    // before anything was queued here) on the output queue; completes once they are written.
    asio::awaitable<void> writeEncoded(std::string bytes);

    // Queues a line and returns at once; its failure is dropped.
    void diagnostic(JSONValue value);

private:
    // Encodes, checks the limit, writes; only on queue_.
    std::string encode(const JSONValue& value) const;
    void send(const JSONValue& value);
    // Queues `job` behind every line queued before it, counted in `outstanding_` until it has run.
    void enqueueCounted(std::function<void()> job);
    // `job`, counted in `outstanding_` from now until it has run, for a runOn that queues it at once.
    template <class F>
    auto counted(F job);
    void finished();
    // Sends a short reply from the calling thread when nothing is queued; answers whether it went out
    // whole. Whatever the socket did not take is queued before anything else can be.
    bool sendAtOnce(const JSONValue& value, std::shared_ptr<std::promise<void>>& rest);

    // Held only to queue a line, or to send one that never waits, so that lines keep their order; never
    // across a wait for the peer.
    std::mutex order_;
    std::size_t outstanding_ = 0;  // guarded by order_: counted jobs queued and not yet finished

    std::int64_t limit_;
    std::shared_ptr<LineChannel> channel_;
    double writeTimeout_;
    NativeSerialExecutor queue_{"qor.vek.socket-output"};  // last: joined before the fields above go
};

}  // namespace vek
