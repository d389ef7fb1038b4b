/*
 * Builds the JSON record that identifies an application, either installed on disk or running as a
 * process. Signature facts from the code signing service are reduced to a requirement text. When
 * there is none, a fallback takes its place: the file's digest for an installed application, the
 * pid and start time for a process. The executable path and that text are hashed into the record's
 * id, so a change in either gives a different id.
 */
#include "worker/application_authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/digest.h"
#include "base/file_descriptor.h"
#include "capture/native_platform.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

std::string sha256Of(std::string_view bytes) {
    return sha256Hex(bytes);
}

// The id hashes path, line feed and identity text: "/opt/a/tool" with "process:42:1700000000:250"
// hashes "/opt/a/tool\nprocess:42:1700000000:250". Both callers set `persistable` only when the
// text is a signing requirement.
JSONValue record(const std::string& executablePath, const std::string& identityText, const std::string& name,
                 bool persistable) {
    return JSONValue(JSONValue::Object{
        {"id", JSONValue(sha256Of(executablePath + "\n" + identityText))},
        {"name", JSONValue(name)},
        {"executablePath", JSONValue(executablePath)},
        {"persistable", JSONValue(persistable)},
    });
}

// An ad hoc signature is not backed by a signer's certificate, so it yields no team even when it
// is valid.
std::optional<std::string> teamOf(const std::optional<CodeSignature>& signature) {
    if (!signature || !signature->valid || signature->adHoc) {
        return std::nullopt;
    }
    return signature->teamIdentifier;
}

}  // namespace

// An empty result is no error: it sends the describe functions to their fallback identity and
// makes the record non-persistable.
std::optional<std::string> ApplicationAuthorization::requirementOf(
    const std::optional<CodeSignature>& signature) {
    if (!signature || !signature->valid || signature->adHoc || !signature->designatedRequirement) {
        return std::nullopt;
    }
    return signature->designatedRequirement;
}

// Any failing step of the service means no signature facts.
std::optional<CodeSignature> ApplicationAuthorization::staticSignature(const std::string& path) const {
    try {
        return codeSigning_.staticCode(path);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<CodeSignature> ApplicationAuthorization::processSignature(std::int32_t pid) const {
    try {
        return codeSigning_.processCode(pid);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> ApplicationAuthorization::signingRequirement(const std::string& path) const {
    return requirementOf(staticSignature(path));
}

// Asks about the running process, not the file at its path, which may have been replaced since the
// process started.
std::optional<std::string> ApplicationAuthorization::signingRequirement(std::int32_t pid) const {
    return requirementOf(processSignature(pid));
}

std::optional<std::string> ApplicationAuthorization::signingTeam(const std::string& path) const {
    return teamOf(staticSignature(path));
}

std::optional<std::string> ApplicationAuthorization::signingTeam(std::int32_t pid) const {
    return teamOf(processSignature(pid));
}

std::string ApplicationAuthorization::fileDigest(const std::string& path) {
    // O_NONBLOCK and the regular-file check: a FIFO put where the executable was must fail, not hang.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        throw NativeFailure::fileUnreadable(path, errno);
    }
    FileDescriptor owner(descriptor);  // a failure to close is of no consequence for a read
    struct stat status {};
    // Checks the open descriptor rather than the path, so the file whose type is tested is the one
    // that gets hashed, even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) {
        throw NativeFailure::fileUnreadable(path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        // Opening a directory read-only succeeds, so it is turned away here with EISDIR; a FIFO or
        // device gets EINVAL.
        throw NativeFailure::fileUnreadable(path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    }
    Digest digest(Digest::Algorithm::sha256);
    if (!digest.usable()) {
        throw NativeFailure::nativeError("SHA-256 is unavailable");
    }
    if (!digest.updateFromDescriptor(descriptor)) {
        throw NativeFailure::fileUnreadable(path, errno);
    }
    return digest.finishHex().value_or(std::string());
}

// The signature is looked up at `path`, but the fallback digest covers `executablePath`. The file
// is read only when there is no requirement, and then changed contents give a new id.
JSONValue ApplicationAuthorization::describeInstalled(const InstalledApplication& application) const {
    auto requirement = signingRequirement(application.path);
    std::string identity =
        requirement ? *requirement : "executable:" + fileDigest(application.executablePath);
    return record(application.executablePath, identity, application.name, requirement.has_value());
}

JSONValue ApplicationAuthorization::describe(const ProcessIdentity& identity, const std::string& name,
                                             const std::optional<std::string>& expectedExecutablePath) const {
    // The lookups below take only the pid, which the system can reuse, so the full identity is
    // checked before them and again after.
    platform_.verify(identity);
    auto actual = platform_.executablePath(identity.pid);
    if (!actual || !expectedExecutablePath) {
        throw NativeFailure::executableUnidentified();
    }
    std::string resolvedActual = resolvingSymlinks(*actual);
    // Links are resolved on both sides, so "/opt/a/current/tool" matches "/opt/a/2/tool" when
    // "current" links to "2".
    if (resolvedActual != resolvingSymlinks(*expectedExecutablePath)) {
        throw NativeFailure::executableChangedDuringSelection();
    }
    auto requirement = signingRequirement(identity.pid);
    // Without a requirement the identity holds for this one run: a restart changes the start time
    // and so the id.
    std::string text = requirement ? *requirement
                                   : "process:" + std::to_string(identity.pid) + ":" +
                                         std::to_string(identity.startedSeconds) + ":" +
                                         std::to_string(identity.startedMicroseconds);
    JSONValue result = record(resolvedActual, text, name, requirement.has_value());
    // A process that exited or was replaced while it was being described must not be approved.
    platform_.verify(identity);
    return result;
}

}  // namespace vek
