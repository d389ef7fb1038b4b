#pragma once

#include "worker/operation_driver.h"
#include "platform/platform.h"

namespace vek {

// Fills the execution services that act on the foreground: application activation and the
// system-pointer hover. The platform's services must outlive `services`.
void addForegroundServices(ExecutionServices& services, Platform platform);

}  // namespace vek
