#pragma once

#include <string>

#include "shared_helper/runtime_directory.h"

namespace vek {

// Finds the shared helper of a runtime key or starts one. Keeps no state between calls; any thread.
class SharedHelperLauncher {
public:
    // Returns once a ready helper serves `runtime.runtimeKey()`; returns that helper's readiness record
    // (one line ending in a line feed), which is also written to standard output when `publishReady`.
    // A helper that it starts runs in a session of its own and outlives the caller; one that fails to
    // become ready is killed and reaped. Throws NativeFailure (a startup error line's code and message
    // arrive unchanged) or JSONDecodeError for a startup line that is not JSON.
    static std::string ensure(const RuntimeDirectory& runtime, bool publishReady);

    // The millisecond text handed to --startup-timeout-ms: the shortest decimal text that reads back as
    // the same double, always with a fraction or exponent (30 s gives "30000.0").
    static std::string millisecondsText(double seconds);
};

}  // namespace vek
