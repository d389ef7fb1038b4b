/*
 * Gives the accessibility tests a ready desktop to work on. SetUp registers one process and its
 * window with the fakes, then builds an AXAccess over the same desktop, so elements that a test
 * adds through the helpers are the ones the access object reads.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "accessibility/ax_access.h"
#include "failure_of.h"
#include "fake_desktop/fake_desktop.h"
#include "native_failure_printer.h"
#include "protocol/cancellation_latch.h"

namespace vek::testing {

inline AXAttributeValue text(std::string value) {
    return AXAttributeValue{std::move(value)};
}
inline AXAttributeValue flag(bool value) {
    return AXAttributeValue{value};
}

// A fake desktop with one process (pid 100, window 7) and an AXAccess on it.
class AXTest : public ::testing::Test {
protected:
    static constexpr std::int32_t kPid = 100;

    void SetUp() override {
        started = desktop.processes.addProcess(kPid, "Editor", "/usr/bin/editor");
        desktop.windowServer.addWindow(FakeWindowServer::window(7, kPid, "Untitled", 100, 80, 800, 600));
        access = std::make_unique<AXAccess>(desktop.platform(), 2.5f, latch);
    }

    // Pairs the pid with the start time that SetUp recorded, so it names this run of the process
    // and not a later one under the same pid.
    ProcessIdentity identity() const { return {kPid, started.seconds, started.microseconds}; }

    AXElement add(std::optional<AXElement> parent, std::map<std::string, AXAttributeValue> attributes) {
        return desktop.accessibility.addElement(kPid, std::move(parent), std::move(attributes));
    }
    AXElement window(std::string title, std::uint32_t number) {
        AXElement element = add(std::nullopt, {{"AXRole", text("AXWindow")},
                                               {"AXSubrole", text("AXStandardWindow")},
                                               {"AXTitle", text(std::move(title))}});
        desktop.accessibility.setWindowNumber(element, number);
        return element;
    }

    // Declared before access and so destroyed after it, because access is built from the platform
    // of this desktop.
    FakeDesktop desktop;
    ProcessStartTime started;
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    std::unique_ptr<AXAccess> access;
};

}  // namespace vek::testing
