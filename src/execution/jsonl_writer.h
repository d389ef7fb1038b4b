#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/native_serial_executor.h"
#include "protocol/json_value.h"

namespace vek {

class LineChannel;

// Encodes and writes a connection's outgoing lines, replies and diagnostics alike, one at a time and in
// the order they were queued, so lines never interleave.
//
// Threads: write() is awaited from the main context; diagnostic() from any thread; encoding and socket
// writes happen only on the output queue "qor.vek.socket-output". Owner: the connection's coordinator
// (shared with the server, which builds it). Destruction lets queued lines finish (each bounded by
// writeTimeout) and joins the queue's thread.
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

    std::int64_t limit_;
    std::shared_ptr<LineChannel> channel_;
    double writeTimeout_;
    NativeSerialExecutor queue_{"qor.vek.socket-output"};  // last: joined before the fields above go
};

}  // namespace vek
