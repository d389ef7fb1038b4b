#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vek {

// Mints the opaque application handles and snapshot ids of one worker: namespace ":" kind ":" number.
// The namespace is a fresh random UUID per worker, so an identifier never resolves on another connection
// or in another helper process; app handles and snapshot ids share one counter, so no number is used
// twice within a worker.
//
// Threads: the owning worker's executor only. Owner: the worker.
class IdentifierMint {
public:
    // A fresh random namespace; `generation` is how many identifiers count as already minted (tests start
    // near the end of the range).
    explicit IdentifierMint(std::uint64_t generation = 0);
    IdentifierMint(std::string identifierNamespace, std::uint64_t generation);

    // Throws NativeFailure "NATIVE_ERROR" "Native identity space exhausted", changing nothing, once the
    // counter is at its largest value: a number must never be handed out twice.
    std::string identifier(std::string_view kind);

    const std::string& identifierNamespace() const { return namespace_; }
    std::uint64_t generation() const { return generation_; }

    // A random UUID in canonical text form: 36 characters, upper-case hexadecimal, four hyphens.
    static std::string randomNamespace();

private:
    std::string namespace_;
    std::uint64_t generation_;
};

}  // namespace vek
