#pragma once

#include <string>
#include <vector>

namespace vek {

// The entry point shared by the two programs of a build: the stdio client's program (`vek-native`, which
// users and controlling programs run) and the helper program (`vek-native-helper`) that the client's serve
// mode hands over to. Both choose the mode from the first argument ("--ensure-shared", "--serve", anything
// else: the stdio client) and turn any failure of it into the fixed startup failure forms:
// "qor-vek-native: <message>" on standard error and exit status 1, and in serve mode first a JSON error
// line on standard output, which is what a launcher waiting for the ready line reads.
//
// They differ only in serve mode, given here: it is entered once the process leads its own session, with
// the process's argv and the argument list (mode word first).
using ServeMode = void (*)(char** argv, const std::vector<std::string>& arguments);

int runProgram(int argc, char** argv, ServeMode serve);

}  // namespace vek
