#include "worker/identifier_mint.h"

#include <uuid/uuid.h>

#include <utility>

#include "protocol/native_failure.h"

namespace vek {

IdentifierMint::IdentifierMint(std::uint64_t generation) : IdentifierMint(randomNamespace(), generation) {}

IdentifierMint::IdentifierMint(std::string identifierNamespace, std::uint64_t generation)
    : namespace_(std::move(identifierNamespace)), generation_(generation) {}

std::string IdentifierMint::identifier(std::string_view kind) {
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
        throw NativeFailure::identitySpaceExhausted();
    }
    ++generation_;
    std::string text;
    text.reserve(namespace_.size() + kind.size() + 22);
    text.append(namespace_).append(":").append(kind).append(":").append(std::to_string(generation_));
    return text;
}

std::string IdentifierMint::randomNamespace() {
    uuid_t bytes;
    // Random (version 4), not time-based: the namespace must not be guessable from the helper's start
    // time or host, since an identifier is meant to resolve only on the connection that received it.
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_upper(bytes, text);
    return std::string(text, 36);
}

}  // namespace vek
