// Parses arbitrary bytes as a request line and admits it; every accessor is then read. Only the decoder's
// error and NativeFailure may come out; anything else (or a crash) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "protocol/native_request.h"
#include "protocol/operation_table.h"
#include "protocol/request_parameters.h"

namespace {

// Runs one accessor and swallows only INVALID_ARGUMENT, so a rejected read does not skip the reads
// after it. Another failure code aborts, even UNSUPPORTED, which the outer handler accepts.
template <class F>
void tolerateFailure(F&& body) {
    try {
        body();
    } catch (const vek::NativeFailure& failure) {
        if (failure.code() != "INVALID_ARGUMENT") {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)vek::cancelLineID(line);

    vek::NativeRequest request;
    try {
        request = vek::NativeRequest::parse(line);
    } catch (const vek::JSONDecodeError&) {
        return 0;
    } catch (const vek::NativeFailure& failure) {
        if (failure.code() != "INVALID_REQUEST") {
            std::abort();
        }
        return 0;
    }
    // A line that parsed must also count exactly two separators, which checks the counter against
    // the parser on the same raw bytes.
    if (vek::NativeRequest::envelopeSeparatorCount(line) != 2) {
        std::abort();
    }

    try {
        const vek::RequestParameters params(request);
        for (const auto& member : params.values()) {
            const std::string& name = member.first;  // clang 14 cannot capture a structured binding
            tolerateFailure([&] { (void)params.number(name); });
            // The three ranges differ in what they admit: 11 fits the first and the last but not
            // -10 to 10, and -5 fits all but the first.
            tolerateFailure([&] { (void)params.integer(name, 0, INT64_MAX); });
            tolerateFailure([&] { (void)params.integer(name, -10, 10); });
            tolerateFailure([&] { (void)params.integer(name, INT64_MIN, INT64_MAX); });
            tolerateFailure([&] { (void)params.string(name); });
            tolerateFailure([&] { (void)params.optionalString(name); });
            tolerateFailure([&] { (void)params.optionalBoolean(name); });
            if (!params.contains(name)) {
                std::abort();
            }
        }
        // These run whether or not the request carries such parameters, so the path for an absent
        // one is exercised too.
        tolerateFailure([&] { (void)params.windowID(); });
        tolerateFailure([&] { (void)params.optionalWindowID(); });
        tolerateFailure([&] { (void)params.modifiers(); });
        // Reached only when the constructor admitted the request, so its method must be present in
        // the operation table.
        if (!vek::operationFields().contains(request.method)) {
            std::abort();
        }
    } catch (const vek::NativeFailure& failure) {
        if (failure.code() != "INVALID_ARGUMENT" && failure.code() != "UNSUPPORTED") {
            std::abort();
        }
    }
    return 0;
}
