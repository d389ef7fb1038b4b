#pragma once

#include "platform/platform.h"
#include "worker/operation_driver.h"

namespace vek {

// Fills the execution services that act on the foreground: application activation and the
// system-pointer hover. The platform's services must outlive `services`.
void addForegroundServices(ExecutionServices& services, Platform platform);

}  // namespace vek
