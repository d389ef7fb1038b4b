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

// The identity of one build of an executable: "gnu-build-id:" and its GNU build id when it has one
// (a few small reads), else the SHA-256 of the whole file. Throws NativeFailure ("Reading helper
// executable failed (errno <n>)").
std::string ofExecutable(const std::string& path);
// The same for a file open for reading at `descriptor` (read from its current offset when it has no
// build id).
std::string ofDescriptor(int descriptor);
// The same for the running program's image (through /proc/self/exe, so a rebuild that replaced the file
// after this process started does not change the answer).
std::string ofOwnExecutable();

// The runtime key of one build on one desktop: the digest of the executable's identity and the desktop
// identity's text, 64 lower-case hexadecimal digits.
std::string forDesktop(std::string_view executableIdentity, std::string_view desktopIdentity);

}  // namespace runtime_key
}  // namespace vek
