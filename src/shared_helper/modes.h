#pragma once

#include "execution/helper_configuration.h"
#include "shared_helper/shared_helper_options.h"
#include "shared_helper/shared_helper_server.h"

namespace vek {

// The bodies of the three process modes, entered by the entry point once it has parsed the mode's
// options. Each runs on the main thread, returns when the mode is done (exit status 0) and throws on
// failure (NativeFailure or another error), which the entry point reports.

// Makes sure a ready shared helper runs for the options' runtime key and prints its readiness record.
void runEnsureShared(const SharedHelperOptions& options);

// The shared helper itself. The entry point has already made the process lead its own session. Returns
// at once when another helper already serves the key; otherwise runs the main loop until the process
// ends from within the server.
// `makeWiring` builds the platform backend's wiring (the entry point links the backend).
void runServe(const SharedHelperOptions& options, const SharedHelperServer::WiringFactory& makeWiring);

// The stdio client: relays JSON Lines between standard input/output and the shared helper.
void runStdioClient(const HelperConfiguration& configuration);

}  // namespace vek
