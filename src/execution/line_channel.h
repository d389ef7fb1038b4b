#pragma once

#include <cstddef>
#include <string_view>

namespace vek {

// The byte stream a connection's lines travel on, as framing sees it: writes of whole lines, and reads
// from a duplicate of the descriptor that the reader owns, so a close by another thread never turns a
// blocked read into a read of a reused descriptor number. The shared helper's socket implements it.
//
// Threads: every member from any thread. Owner: shared by the connection's reader, writer and
// coordinator.
class LineChannel {
public:
    virtual ~LineChannel() = default;

    // Sends all of `data` within `timeoutSeconds` or throws NativeFailure. An empty buffer returns at once.
    virtual void write(std::string_view data, double timeoutSeconds) = 0;
    // Sends as much of `data` as the channel takes without waiting and answers how much that was; throws
    // NativeFailure as write() does when the channel is closed or the send fails.
    virtual std::size_t writeAvailable(std::string_view data) = 0;
    // -1 when the channel is stopped, else a close-on-exec duplicate the caller owns; throws NativeFailure
    // when duplication fails.
    virtual int duplicateForReading() = 0;
    // Makes the reader see the end of the stream (no effect once stopped).
    virtual void shutdownReading() = 0;
    // Shuts down both directions and closes, once; ends a write stuck on a peer that does not read, and
    // wakes the reader.
    virtual void close() = 0;
};

}  // namespace vek
