#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fake_desktop/fake_process_table.h"
#include "platform/code_signing.h"

namespace vek::testing {

// Code provenance of the fake desktop. Unscripted code exists but carries no signature, as a local
// build does on Linux; a process's code is that of the executable it started from unless scripted.
//
// Thread-safe.
class FakeCodeSigning final : public CodeSigning {
public:
    explicit FakeCodeSigning(FakeProcessTable& processes);

    void setStaticCode(std::string path, std::optional<CodeSignature> signature);
    void setProcessCode(std::int32_t pid, std::optional<CodeSignature> signature);

    std::optional<CodeSignature> staticCode(const std::string& path) override;
    std::optional<CodeSignature> processCode(std::int32_t pid) override;

private:
    FakeProcessTable& processes_;
    mutable std::mutex lock_;
    std::map<std::string, std::optional<CodeSignature>> staticCodes_;
    std::map<std::int32_t, std::optional<CodeSignature>> processCodes_;
};

}  // namespace vek::testing
