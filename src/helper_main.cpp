#include <string>
#include <vector>

#include "serve/linux_serve_backend.h"
#include "shared_helper/helper_program.h"
#include "shared_helper/modes.h"
#include "shared_helper/program_entry.h"
#include "shared_helper/shared_helper_options.h"

// The helper program: the whole program, the helper included. The stdio client's program hands its
// serve mode over to it (see shared_helper/helper_program.h); run by itself it works as the client's
// program does, as a build of its own.
int main(int argc, char** argv) {
    return vek::runProgram(argc, argv, [](char** commandLine, const std::vector<std::string>& arguments) {
        vek::nameProcessAfter(commandLine[0]);
        vek::runServe(vek::SharedHelperOptions::fromArguments(arguments), vek::makeLinuxServeWiring);
    });
}
