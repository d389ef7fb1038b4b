#include "shared_helper/modes.h"

#include <cstdlib>
#include <memory>

#include "execution/event_loop.h"
#include "execution/native_serial_executor.h"
#include "execution/operation_driver.h"
#include "protocol/native_failure.h"
#include "shared_helper/runtime_directory.h"
#include "shared_helper/shared_helper_launcher.h"
#include "shared_helper/shared_helper_proxy.h"
#include "shared_helper/shared_helper_server.h"

namespace vek {
namespace {

// STAND-IN until the worker and the Linux backend are wired into serve mode: a connection's worker that
// answers every operation with "UNSUPPORTED", so the runtime (hello, relay, lifetime) works end to end.
class StandInDriver final : public OperationDriver {
public:
    NativeSerialExecutor& executor() override { return executor_; }
    DriverOutcome execute(const std::string& method, const RequestParameters&, const ApplicationCatalogSnapshot*,
                          const InstalledApplication*, ScreenshotTrace*) override {
        throw NativeFailure("UNSUPPORTED", method + " is not supported by this helper yet");
    }
    void shutdown() override {}

private:
    NativeSerialExecutor executor_{"qor.vek.ax"};
};

SharedHelperServer::Wiring serveWiring() {
    SharedHelperServer::Wiring wiring;
    wiring.connection = [](const HelperConfiguration&, std::shared_ptr<CancellationLatch>) {
        return SharedHelperServer::ConnectionParts{std::make_shared<StandInDriver>(), {}};
    };
    return wiring;
}

}  // namespace

void runEnsureShared(const SharedHelperOptions& options) {
    SharedHelperLauncher::ensure(RuntimeDirectory(options), true);
}

void runServe(const SharedHelperOptions& options) {
    int status = 0;
    {
        EventLoop loop;
        std::shared_ptr<SharedHelperServer> server = SharedHelperServer::create(loop, options, serveWiring());
        if (!server) {
            return;  // another helper serves the key; its ready line went out in our place
        }
        server->start();
        loop.run();
        status = server->exitStatus();
    }
    // The server is gone and every connection's threads are joined; a stop by signal or failure still
    // has to report its status.
    if (status != 0) {
        std::exit(status);
    }
}

void runStdioClient(const HelperConfiguration& configuration) { SharedHelperProxy::run(configuration); }

}  // namespace vek
