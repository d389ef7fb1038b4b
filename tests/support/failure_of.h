#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>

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

// The failure a coroutine or another thread ended with: the NativeFailure in `error`, or none when it
// ended without one. Any other exception is thrown on, so it fails the test with its own message.
inline std::optional<NativeFailure> failureIn(const std::exception_ptr& error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NativeFailure& failure) {
        return failure;
    }
}

}  // namespace vek
