// The platform contract against the Linux backend on the test desktop, with the project's fixture
// application; tests/unit/fake_desktop/platform_contract_test.cpp runs the same table on the fake desktop.
#include "contract/platform_contract.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "e2e/fixture_app.h"
#include "e2e/wait_for.h"
#include "platform/linux/proc_process_table.h"
#include "platform/linux/session_locks.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_window_server.h"

namespace vek::e2e {
namespace {

class LinuxContractDesktop final : public contract::ContractDesktop {
public:
    WindowServer& windowServer() override { return windows; }
    ProcessTable& processes() override { return table; }
    // One window only, at a fixed place, so the returned pid and main window describe the whole
    // application. A second call replaces `app`, which destroys the fixture started before it.
    Application startApplication(const std::string& title) override {
        FixtureOptions options;
        options.title = title;
        options.secondWindow = false;
        options.geometry = "300x200+40+50";
        app = std::make_unique<FixtureApp>(options);
        return {static_cast<std::int32_t>(app->pid()), app->mainWindow()};
    }
    // The argument is ignored: the fixture held in `app` is the one that ends, so startApplication
    // must have run first.
    void endApplication(const Application&) override {
        if (!app->quit()) {
            throw std::runtime_error("the fixture application did not quit");
        }
    }

    X11Display display;
    ProcProcessTable table;
    SessionLocks locks;
    // Built from the three members above, so it has to stay declared after them. Destruction runs
    // in reverse: the fixture goes first, then the window server, then what it was built from.
    X11WindowServer windows{table, locks, display};
    std::unique_ptr<FixtureApp> app;
};

TEST(PlatformContract, LinuxBackendAnswersAsTheFakeDesktop) {
    LinuxContractDesktop desktop;
    contract::runPlatformContract(desktop);
}

}  // namespace
}  // namespace vek::e2e
