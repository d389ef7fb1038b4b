#pragma once

#include <ostream>

#include "protocol/native_failure.h"

namespace vek {

// Lets GoogleTest show a failure as code and message instead of raw bytes.
inline void PrintTo(const NativeFailure& failure, std::ostream* out) {
    *out << failure.code() << ": " << failure.message();
    if (failure.accessibilityError()) {
        *out << " (AX " << *failure.accessibilityError() << ")";
    }
}

}  // namespace vek
