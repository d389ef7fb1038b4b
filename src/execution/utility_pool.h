#pragma once

#include <asio/thread_pool.hpp>

namespace vek {

// The process-wide utility pool: request deadlines, the two cancellation timers, the startup deadline
// and the server's hard stop fire here, and short jobs (a hello read) run here. Work on it must never
// block for long; blocking loops get a NativeSerialExecutor of their own.
//
// Threads: any thread may post to it or arm timers on it. Owner: the process (a function-local static,
// started on first use with two threads, joined at exit).
asio::thread_pool& utilityPool();

}  // namespace vek
