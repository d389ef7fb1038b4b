#pragma once

#include <string>
#include <string_view>

namespace vek {

// Identity of one build of the program. Every stdio client of the same executable bytes computes the
// same key and so shares one helper; two builds never do.
namespace runtime_key {

// 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256Hex(std::string_view bytes);

// Path of the running executable with every symbolic link resolved. Throws NativeFailure
// ("<operation> failed (errno <n>)") when the system cannot tell.
std::string ownExecutablePath(std::string_view operation);

// The runtime key of the running program: the SHA-256 of its executable image. Throws NativeFailure.
std::string ofOwnExecutable();

}  // namespace runtime_key
}  // namespace vek
