#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vek::utf8 {

// Decodes the scalar at `position` of `text` and moves `position` past it. An ill-formed sequence (a stray
// or cut-short byte, an overlong form, a surrogate, a value past U+10FFFF) gives U+FFFD and moves one byte,
// so text from an application that is not valid UTF-8 still reads to its end, a byte at a time where it
// is broken.
char32_t nextScalar(std::string_view text, std::size_t& position);

// Appends the UTF-8 form of `scalar`, which must be a Unicode scalar value.
void append(std::string& out, char32_t scalar);

}  // namespace vek::utf8
