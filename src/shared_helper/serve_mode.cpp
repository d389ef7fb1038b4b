#include <cstdlib>
#include <functional>
#include <memory>

#include "execution/event_loop.h"
#include "shared_helper/modes.h"
#include "shared_helper/shared_helper_server.h"

namespace vek {

// Apart from the client-side modes (modes.cpp), so that the stdio client's program, which links only what
// it calls, does not bring in the whole helper.
void runServe(const SharedHelperOptions& options, const SharedHelperServer::WiringFactory& makeWiring) {
    int status = 0;
    std::function<void()> keepClipboard;
    {
        EventLoop loop;
        std::shared_ptr<SharedHelperServer> server = SharedHelperServer::create(loop, options, makeWiring);
        if (!server) {
            return;  // another helper serves the key; its ready line went out in our place
        }
        server->start();
        loop.run();
        status = server->exitStatus();
        keepClipboard = server->keepClipboard();
    }
    SharedHelperServer::cancelHardStop();
    // No longer the helper: its socket, record and locks are gone, so a new helper can start while this
    // process keeps what it still owns on the desktop.
    if (keepClipboard) {
        keepClipboard();
    }
    // The server is gone and every connection's threads are joined; a stop by signal or failure still
    // has to report its status.
    if (status != 0) {
        std::exit(status);
    }
}

}  // namespace vek
