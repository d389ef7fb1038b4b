#include "shared_helper/program_entry.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/file_descriptor.h"
#include "execution/helper_configuration.h"
#include "protocol/native_failure.h"
#include "shared_helper/modes.h"
#include "shared_helper/shared_helper_options.h"

namespace vek {
namespace {

// The serve process must lead a session of its own so that the terminal and process group of whoever
// started it cannot signal it. A launcher that spawned it as a session leader already did that; setsid()
// then refuses with EPERM, which is not a failure.
void leadOwnSession() {
    if (::setsid() < 0) {
        const int error = errno;
        if (error == EPERM && ::getsid(0) == ::getpid()) {
            return;
        }
        throw NativeFailure::systemCall("Creating shared helper session", error);
    }
}

void run(char** argv, const std::vector<std::string>& arguments, ServeMode serve) {
    if (!arguments.empty() && arguments[0] == "--ensure-shared") {
        runEnsureShared(SharedHelperOptions::fromArguments(arguments));
    } else if (!arguments.empty() && arguments[0] == "--serve") {
        leadOwnSession();  // before the options, so that even an option error happens in the new session
        serve(argv, arguments);
    } else {
        runStdioClient(HelperConfiguration::fromArguments(arguments));
    }
}

// Ends the process without running static destructors: in serve mode other threads may still be running,
// and tearing shared objects down under them could turn a clean failure into a crash.
[[noreturn]] void fail(bool serve, const NativeFailure& failure) {
    // A reader that went away must not turn the failure into death by SIGPIPE; the status stays 1.
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever a mode left in the stdio buffers goes out before the failure lines, in order.
    std::fflush(nullptr);
    if (serve) {
        try {
            (void)writeAll(STDOUT_FILENO, failure.errorLine());
        } catch (...) {
            // An unencodable line is dropped; the standard error line below still goes out.
        }
    }
    // Nothing more can be said about a failing write here.
    (void)writeAll(STDERR_FILENO, "qor-vek-native: " + failure.message() + "\n");
    std::_Exit(1);
}

}  // namespace

int runProgram(int argc, char** argv, ServeMode serve) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const bool serving = !arguments.empty() && arguments[0] == "--serve";
    try {
        run(argv, arguments, serve);
        return 0;
    } catch (const NativeFailure& failure) {
        fail(serving, failure);
    } catch (const std::exception& error) {
        fail(serving, NativeFailure::startupFailure(error.what()));
    } catch (...) {
        fail(serving, NativeFailure::unknownStartupFailure());
    }
}

}  // namespace vek
