#include <string>
#include <vector>

#include "shared_helper/helper_program.h"
#include "shared_helper/program_entry.h"

namespace vek {
// The helper program's identity, written by the build once it has linked the helper program.
extern const char helperProgramIdentity[];
}  // namespace vek

// The program users and controlling programs run: the stdio client, "--ensure-shared", and "--serve",
// which hands over to the helper program of the same build.
int main(int argc, char** argv) {
    return vek::runProgram(argc, argv, [](char** commandLine, const std::vector<std::string>&) {
        vek::execHelperProgram(commandLine, vek::helperProgramIdentity);
    });
}
