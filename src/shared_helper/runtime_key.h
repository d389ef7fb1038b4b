#pragma once

#include <string>
#include <string_view>

namespace vek {

// Identity of one build of the program on one desktop. Every stdio client of the same executable bytes on
// the same desktop computes the same key and so shares one helper; two builds or two desktops never do.
namespace runtime_key {

// 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256Hex(std::string_view bytes);

// Path of the running executable with every symbolic link resolved. Throws NativeFailure
// ("<operation> failed (errno <n>)") when the system cannot tell.
std::string ownExecutablePath(std::string_view operation);

// The SHA-256 of the running program's executable image. Throws NativeFailure.
std::string ofOwnExecutable();

// The runtime key of one build on one desktop: the digest of the executable's digest and the desktop
// identity's text, still 64 lower-case hexadecimal digits.
std::string forDesktop(std::string_view executableDigest, std::string_view desktopIdentity);

}  // namespace runtime_key
}  // namespace vek
