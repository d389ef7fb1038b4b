#pragma once

#include <optional>
#include <string>

namespace vek {

// The GNU build id of an ELF file (the NT_GNU_BUILD_ID note of a PT_NOTE segment), as lower-case
// hexadecimal digits. The linker computes it over the linked output, so two builds that differ in any
// byte of code or data get different ids, and stripping debug information keeps it. Reading it costs a
// few small reads from the start of the file, where hashing a whole executable cost tens of milliseconds.
//
// Reads through `descriptor` with pread (its offset is left alone). None when the file is not a 64-bit
// ELF file of this machine's byte order, has no such note, or cannot be read: callers fall back to a
// digest of the contents.
std::optional<std::string> readGnuBuildID(int descriptor);

}  // namespace vek
