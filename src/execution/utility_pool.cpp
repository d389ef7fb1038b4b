#include "execution/utility_pool.h"

namespace vek {

asio::thread_pool& utilityPool() {
    // Two threads: one timer callback that takes a lock briefly never delays another deadline.
    static asio::thread_pool pool(2);
    return pool;
}

}  // namespace vek
