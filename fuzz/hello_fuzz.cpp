// Rebuilds a configuration from arbitrary hello bytes, and parses the same bytes, cut at zero bytes, as
// the command lines of the stdio client and of the helper-side modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "execution/helper_configuration.h"
#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "shared_helper/shared_helper_options.h"

namespace {

// Aborts unless both size limits are at least 1024, the times are zero or more and the text event
// interval lies in 0 to 1. The condition states what must hold, so a NaN in a floating-point
// field, which fails every comparison, aborts too.
void checkConfiguration(const vek::HelperConfiguration& configuration) {
    const bool valid = configuration.maxRequestBytes >= 1024 && configuration.maxResponseBytes >= 1024 &&
                       configuration.axTimeoutSeconds >= 0 && configuration.shutdownGraceSeconds >= 0 &&
                       configuration.timeoutSeconds >= 0 && configuration.screenshotTimeoutSeconds >= 0 &&
                       configuration.textEventIntervalSeconds >= 0 &&
                       configuration.textEventIntervalSeconds <= 1;
    if (!valid) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Undecodable JSON and the two failure codes below are normal rejections. An exception of
    // another type is not caught, so it ends the run as a crash.
    try {
        checkConfiguration(vek::HelperConfiguration::fromHello(text, "k"));
    } catch (const vek::JSONDecodeError&) {
    } catch (const vek::NativeFailure& failure) {
        if (failure.code() != "NATIVE_PROTOCOL" && failure.code() != "INVALID_ARGUMENT") {
            std::abort();
        }
    }

    std::vector<std::string> arguments;
    std::size_t start = 0;
    // The index runs up to and including the size so that the piece after the last zero byte is
    // kept; the size test comes first, which avoids reading past the end. The bytes "a", 0, "b"
    // give two arguments, and empty input gives one empty argument.
    for (std::size_t index = 0; index <= text.size(); ++index) {
        if (index == text.size() || text[index] == '\0') {
            arguments.emplace_back(text.substr(start, index - start));
            start = index + 1;
        }
    }
    try {
        checkConfiguration(vek::HelperConfiguration::fromArguments(arguments));
    } catch (const vek::NativeFailure& failure) {
        if (failure.code() != "INVALID_ARGUMENT") {
            std::abort();
        }
    }
    try {
        const vek::SharedHelperOptions options = vek::SharedHelperOptions::fromArguments(arguments);
        // The empty test must precede the look at the first character. The negated comparison
        // rejects a NaN timeout as well as zero.
        if (options.runtimeKey.size() != 64 || options.directory.empty() || options.directory[0] != '/' ||
            !(options.startupTimeout > 0) || options.socketPath().size() >= 104) {
            std::abort();
        }
    } catch (const vek::NativeFailure& failure) {
        if (failure.code() != "INVALID_ARGUMENT") {
            std::abort();
        }
    }
    return 0;
}
