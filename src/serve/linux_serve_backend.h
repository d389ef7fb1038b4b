#pragma once

#include "shared_helper/shared_helper_server.h"

namespace vek {

// The serve mode's wiring of the Linux backend: one instance of every platform service for the whole
// process, the main-thread application services, and for each connection an AXWorker on those services.
// The services live as long as anything built from the returned wiring (its callbacks hold them).
// Called on the main thread of the serve process, once it knows it will serve.
SharedHelperServer::Wiring makeLinuxServeWiring();

}  // namespace vek
