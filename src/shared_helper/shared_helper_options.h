#pragma once

#include <string>
#include <vector>

namespace vek {

// The options of the two helper-side modes ("--ensure-shared" and "--serve"): which build's helper
// (`runtimeKey`), where it lives (`directory`) and how long startup steps may take. A plain value.
struct SharedHelperOptions {
    std::string runtimeKey;       // 64 lower-case hexadecimal digits (SHA-256 of the executable)
    std::string directory;        // absolute path of the runtime directory
    double startupTimeout = 0.0;  // seconds; given on the command line in milliseconds

    // Parses the process arguments without the program path, the mode word first:
    //   --serve --runtime-key <key> --runtime-directory <dir> --startup-timeout-ms <ms>
    // Throws NativeFailure "INVALID_ARGUMENT".
    static SharedHelperOptions fromArguments(const std::vector<std::string>& arguments);

    // "<directory>/<runtimeKey>.sock".
    std::string socketPath() const { return directory + "/" + runtimeKey + ".sock"; }

    friend bool operator==(const SharedHelperOptions&, const SharedHelperOptions&) = default;
};

}  // namespace vek
