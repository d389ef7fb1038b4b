#include "shared_helper/modes.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "execution/event_loop.h"
#include "shared_helper/runtime_directory.h"
#include "shared_helper/shared_helper_launcher.h"
#include "shared_helper/shared_helper_proxy.h"
#include "shared_helper/shared_helper_server.h"

namespace vek {

void runEnsureShared(const SharedHelperOptions& options) {
    SharedHelperLauncher::ensure(RuntimeDirectory(options), true);
}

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

void runStdioClient(const HelperConfiguration& configuration) {
    SharedHelperProxy::run(configuration);
}

}  // namespace vek
