#include "shared_helper/helper_program.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_descriptor.h"
#include "protocol/native_failure.h"
#include "shared_helper/runtime_key.h"

extern char** environ;

namespace vek {

std::string helperProgramPath() {
    std::string client = runtime_key::ownExecutablePath("Resolving helper executable");
    // A client program replaced by a rebuild after it started reads as "<path> (deleted)"; its folder
    // is still the one to look in, and the identity check below tells whether what lies there fits.
    std::size_t slash = client.rfind('/');
    return (slash == std::string::npos ? std::string(".") : client.substr(0, slash)) + "/vek-native-helper";
}

void execHelperProgram(char** argv, std::string_view expectedIdentity) {
    std::string path = helperProgramPath();
    FileDescriptor program(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!program) {
        throw NativeFailure::startupCall("Opening the helper program " + path, errno);
    }
    if (runtime_key::ofDescriptor(program.get()) != expectedIdentity) {
        throw NativeFailure::startupFailure("The helper program " + path +
                                            " belongs to another build; build or install vek-native and "
                                            "vek-native-helper together");
    }
    // Close-on-exec does not hinder executing the descriptor itself (only a script could not read it).
    ::fexecve(program.get(), argv, environ);
    throw NativeFailure::startupCall("Starting the helper program " + path, errno);
}

void nameProcessAfter(const char* argv0) {
    if (argv0 == nullptr) {
        return;
    }
    const char* name = std::strrchr(argv0, '/');
    name = name == nullptr ? argv0 : name + 1;
    char shortened[16] = {};  // the kernel keeps 15 bytes of a process name
    std::strncpy(shortened, name, sizeof shortened - 1);
    ::prctl(PR_SET_NAME, shortened, 0, 0, 0);
}

}  // namespace vek
