// The platform contract on the fake desktop; tests/e2e/platform_contract_test.cpp runs the same table
// against the Linux backend on the test desktop.
#include "contract/platform_contract.h"

#include <gtest/gtest.h>

#include "fake_desktop/fake_desktop.h"

namespace vek::testing {
namespace {

class FakeContractDesktop final : public contract::ContractDesktop {
public:
    WindowServer& windowServer() override { return desktop.windowServer; }
    ProcessTable& processes() override { return desktop.processes; }
    Application startApplication(const std::string& title) override {
        desktop.processes.addProcess(kPid, "contract-app", "/usr/bin/contract-app");
        desktop.windowServer.addWindow(FakeWindowServer::window(kWindow, kPid, title, 40, 50, 300, 200));
        return {kPid, kWindow};
    }
    void endApplication(const Application& application) override {
        desktop.processes.exitProcess(application.pid);
    }

    static constexpr std::int32_t kPid = 4242;
    static constexpr std::uint32_t kWindow = 0x0400002;
    FakeDesktop desktop;
};

TEST(PlatformContract, FakeDesktopAnswersAsTheLinuxBackend) {
    FakeContractDesktop desktop;
    contract::runPlatformContract(desktop);
}

}  // namespace
}  // namespace vek::testing
