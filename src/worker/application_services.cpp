/*
 * Binds the platform to the callbacks that look up and launch applications. The two lookups share
 * one index, so what one has read the other finds ready, while the catalog snapshot and the launch
 * do without it. Each callback captures what it needs, as it runs after this function has
 * returned.
 */
#include "worker/application_services.h"

#include <memory>

#include "capture/native_platform.h"
#include "worker/application_discovery.h"
#include "worker/application_index.h"

namespace vek {

void addApplicationServices(ExecutionServices& services, Platform platform) {
    Workspace* workspace = &platform.workspace;
    services.catalogSnapshot = [workspace] {
        return std::make_shared<const ApplicationCatalogSnapshot>(ApplicationCatalog::snapshot(*workspace));
    };
    // One index for the helper's lifetime: installed applications are read once and kept until their
    // directories change.
    auto index = std::make_shared<ApplicationIndex>(platform.workspace);
    // A new ApplicationDiscovery serves each call; only the index, kept alive by the shared
    // pointer in both lookups, carries over to the next.
    services.findApps = [workspace, index](const RequestParameters& params,
                                           const ApplicationCatalogSnapshot* catalog,
                                           const CancellationLatch& cancellation) {
        return ApplicationDiscovery(*workspace, index).findApps(params, catalog, cancellation);
    };
    services.resolveInstalled = [workspace, index](const RequestParameters& params,
                                                   const ApplicationCatalogSnapshot* catalog,
                                                   const CancellationLatch& cancellation) {
        return ApplicationDiscovery(*workspace, index).resolveInstalled(params, catalog, cancellation);
    };
    auto native = std::make_shared<const NativePlatform>(platform);
    // The application is already chosen here, so this discovery is built without the index.
    services.launch = [workspace, native](const InstalledApplication& application,
                                          const CancellationLatch& cancellation) {
        return ApplicationDiscovery(*workspace).launch(application, cancellation, *native);
    };
}

}  // namespace vek
