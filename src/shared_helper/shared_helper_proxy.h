#pragma once

#include <optional>
#include <string>

#include "execution/helper_configuration.h"

namespace vek {

// The stdio client: relays JSON Lines between this process's standard input and output and the shared
// helper of this build, starting the helper when none runs. It does no native work itself.
//
// Requests go to the helper one at a time and replies come back in order. Standard input is still read
// while a request is in flight, so that a cancel line for the running request reaches the helper at
// once; cancel lines are recognised exactly as the helper's coordinator recognises them and are
// forwarded without waiting for a reply (they never get one). Further requests wait their turn.
//
// Threads: one; it owns standard input and output while it runs.
class SharedHelperProxy {
public:
    // Returns when standard input has ended, every reply was written and the helper closed the
    // connection. Throws NativeFailure (or JSONDecodeError for a helper line that is not JSON);
    // nothing is written to standard output for a failure.
    static void run(const HelperConfiguration& configuration);

    // For a helper line that is a screenshot stage record ({"type":"diagnostic",...}): the line for standard
    // error, "[vek-screenshot] " and the record without its `type`, in the default encoding, with its line
    // feed. None for any other JSON line; throws JSONDecodeError for a line that is not JSON.
    static std::optional<std::string> diagnosticLine(const std::string& line);
};

}  // namespace vek
