#pragma once

#include "platform/platform.h"
#include "worker/operation_driver.h"

namespace vek {

// Fills the application members of the services from the platform: the catalog snapshot,
// findApps, the installed application of getApp and the launch of a launch plan. The platform's services
// must outlive `services`.
void addApplicationServices(ExecutionServices& services, Platform platform);

}  // namespace vek
