/*
 * Hands each mode's parsed input to the launcher or proxy and catches nothing, so failures reach
 * the entry point.
 */
#include "shared_helper/modes.h"

#include "shared_helper/runtime_directory.h"
#include "shared_helper/shared_helper_launcher.h"
#include "shared_helper/shared_helper_proxy.h"

namespace vek {

void runEnsureShared(const SharedHelperOptions& options) {
    // Constructing the RuntimeDirectory only stores values; the temporary dies once ensure
    // returns.
    SharedHelperLauncher::ensure(RuntimeDirectory(options), true);
}

void runStdioClient(const HelperConfiguration& configuration) {
    SharedHelperProxy::run(configuration);
}

}  // namespace vek
