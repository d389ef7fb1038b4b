#pragma once

#include <string>
#include <string_view>

namespace vek {

// The helper program of a build: `vek-native-helper`, beside the stdio client's program `vek-native`.
//
// The client's program links none of the desktop libraries (GTK's GLib and GIO, AT-SPI, xcb and what they
// bring): loading and initialising them cost a client more than its whole request. Its serve mode
// therefore replaces itself with the helper program, which has the whole helper in it. The runtime key
// is the client program's identity, so the helper program must be the one built with it: the client
// program carries the helper program's identity (`runtime_key::ofExecutable`), and the helper program is
// checked and executed through one open descriptor, so a file replaced between the check and the exec
// cannot slip in.
//
// `argv` is handed on unchanged (the launcher's command line, so the process still shows as the client's
// program started with "--serve"). Returns only by throwing NativeFailure: "NATIVE_STARTUP" when the
// helper program cannot be opened or executed, or belongs to another build.
[[noreturn]] void execHelperProgram(char** argv, std::string_view expectedIdentity);

// Where the helper program of the running client program lies.
std::string helperProgramPath();

// After the exec the kernel names the process after the descriptor it was started from ("3"); this gives
// the process the name of the program that was started (`argv0`'s file name).
void nameProcessAfter(const char* argv0);

}  // namespace vek
