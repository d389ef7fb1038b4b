#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/code_signing.h"
#include "protocol/application_info.h"
#include "protocol/json_value.h"
#include "protocol/process_identity.h"
#include "worker/application_discovery.h"

namespace vek {

class NativePlatform;

// An installed application selected by getApp, on its way to the main thread to be launched and back to
// the worker to be verified. A plain value.
struct ApplicationLaunch {
    std::string handle;                // the pending handle
    InstalledApplication application;  // as selected
    JSONValue authorization;           // the record approved at selection
};

// The authorization record of an application: {id, name, executablePath, persistable}, where `id` is the
// SHA-256 of the executable path, a line break and the signing identity text. The identity text is the
// code's designated requirement when it has a valid, not ad-hoc signature (Linux: `package "<name>"` for a
// packaged, unmodified executable); otherwise "executable:" and the digest of the file for an installed
// application, or "process:<pid>:<seconds>:<microseconds>" for a running one. So a persistable id survives
// relaunches of the same signed code, and any other id changes with the file or the process.
//
// Threads: the worker's executor (it reads files and asks the code-signing service, which may be slow).
// Holds references to services that outlive it.
class ApplicationAuthorization {
public:
    ApplicationAuthorization(CodeSigning& codeSigning, const NativePlatform& platform)
        : codeSigning_(codeSigning), platform_(platform) {}

    // A running process. Fails with the verification failures of NativePlatform, "APP_UNAVAILABLE"
    // "Cannot identify the application executable" or "STALE_APP" "Application executable changed during
    // selection; select the application again".
    JSONValue describe(const ProcessIdentity& identity, const std::string& name,
                       const std::optional<std::string>& expectedExecutablePath) const;

    // An installed application. Fails with "NATIVE_ERROR" when its executable cannot be read.
    JSONValue describeInstalled(const InstalledApplication& application) const;

    // The requirement text of static code at a path, or of a running process; none for unsigned,
    // ad-hoc or invalid code and whenever the service has no answer. Never throws.
    std::optional<std::string> signingRequirement(const std::string& path) const;
    std::optional<std::string> signingRequirement(std::int32_t pid) const;
    static std::optional<std::string> requirementOf(const std::optional<CodeSignature>& signature);

    // The team (publisher) of valid, not ad-hoc code at a path or of a running process; none otherwise
    // and whenever the service has no answer. Never throws.
    std::optional<std::string> signingTeam(const std::string& path) const;
    std::optional<std::string> signingTeam(std::int32_t pid) const;

    // 64 lower-case hexadecimal digits of the SHA-256 of the file's contents, read in pieces of at most
    // 65536 bytes. Throws "NATIVE_ERROR" with the system's description when it cannot be read.
    static std::string fileDigest(const std::string& path);

private:
    std::optional<CodeSignature> staticSignature(const std::string& path) const;
    std::optional<CodeSignature> processSignature(std::int32_t pid) const;

    CodeSigning& codeSigning_;
    const NativePlatform& platform_;
};

}  // namespace vek
