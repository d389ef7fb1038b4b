/*
 * Keeps scripted signatures by path and by pid. A process without its own script is resolved to
 * its start executable through the process table and then answered by the path lookup.
 */
#include "fake_desktop/fake_code_signing.h"

#include <utility>

namespace vek::testing {

FakeCodeSigning::FakeCodeSigning(FakeProcessTable& processes) : processes_(processes) {}

void FakeCodeSigning::setStaticCode(std::string path, std::optional<CodeSignature> signature) {
    std::lock_guard guard(lock_);
    staticCodes_.insert_or_assign(std::move(path), std::move(signature));
}

void FakeCodeSigning::setProcessCode(std::int32_t pid, std::optional<CodeSignature> signature) {
    std::lock_guard guard(lock_);
    processCodes_.insert_or_assign(pid, std::move(signature));
}

std::optional<CodeSignature> FakeCodeSigning::staticCode(const std::string& path) {
    std::lock_guard guard(lock_);
    auto found = staticCodes_.find(path);
    // A scripted nullopt is returned as it is, so it stays distinct from a path nobody scripted.
    if (found != staticCodes_.end()) {
        return found->second;
    }
    return CodeSignature{};
}

std::optional<CodeSignature> FakeCodeSigning::processCode(std::int32_t pid) {
    {
        std::lock_guard guard(lock_);
        if (auto found = processCodes_.find(pid); found != processCodes_.end()) {
            return found->second;
        }
    }
    // The lock is already released here, because staticCode takes the same non-recursive mutex.
    auto path = processes_.startedExecutable(pid);
    if (!path) {
        return std::nullopt;
    }
    return staticCode(*path);
}

}  // namespace vek::testing
