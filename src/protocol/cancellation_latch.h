#pragma once

#include <mutex>

namespace vek {

// The connection-wide stop flag. Once set it stays set: reading stops at the next chunk, and every
// accessibility call and posted event of the connection fails its check.
//
// Threads: any thread (the reader sets it on end of stream before hopping to the main thread, so native
// work sees it even while the main thread is busy). Owner: shared by the coordinator, the server, the
// reader and the worker of one connection.
class CancellationLatch {
public:
    // Throws NativeFailure "NATIVE_CANCELLED" "Helper operation cancelled" when the latch is set or the
    // task the calling thread works for (TaskCancellation::current()) has been cancelled.
    void check() const;
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;  // guarded by lock_; never goes back to false
};

}  // namespace vek
