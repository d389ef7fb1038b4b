#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vek {

// The signature facts of some code; ApplicationAuthorization turns them into a requirement text or none.
// Linux: the distribution's package record stands in for a signature: code that an installed package owns
// and whose digest matches that package's record is valid with the requirement `package "<name>"`, and its
// team is the source package it was built from, `source "<name>"`.
struct CodeSignature {
    bool valid = false;  // passes strict validation
    bool adHoc = false;  // signed without an identity (never on Linux)
    std::optional<std::string> designatedRequirement;
    // Who published the code: programs of one team vouch for each other.
    std::optional<std::string> teamIdentifier;
    friend bool operator==(const CodeSignature&, const CodeSignature&) = default;
};

// Code signing, or distribution provenance where the platform has no signatures. Thread: any thread.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    // The static code of a bundle or executable path; none when no code can be made from it.
    virtual std::optional<CodeSignature> staticCode(const std::string& path) = 0;
    // The code of a running process, checked as running and then read as static code; none when the
    // process cannot be found or fails its dynamic check.
    virtual std::optional<CodeSignature> processCode(std::int32_t pid) = 0;
};

}  // namespace vek
