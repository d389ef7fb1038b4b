#pragma once

#include <gtest/gtest.h>

#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek {

// The failure a callable throws, or a test failure when it throws none (or something else).
template <class F>
NativeFailure failureOf(F&& function) {
    try {
        function();
    } catch (const NativeFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "expected a NativeFailure";
    return NativeFailure("NONE", "nothing was thrown");
}

}  // namespace vek
