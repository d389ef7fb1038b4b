#include "shared_helper/runtime_directory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/file_descriptor.h"
#include "protocol/native_failure.h"
#include "shared_helper/desktop_identity.h"
#include "shared_helper/runtime_key.h"
#include "shared_helper/shared_socket.h"

namespace vek {
namespace {

// A readiness record is about 170 bytes; anything much larger is not one, and is not read whole.
constexpr std::size_t maxReadyRecordBytes = 4096;

constexpr auto readyPollInterval = std::chrono::milliseconds(10);

// Reads a small regular file without following a link and without blocking on a FIFO someone put in
// its place. Empty when it cannot be read as such.
std::optional<std::string> readSmallFile(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) {
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> text;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::getuid()) {
        std::string bytes;
        char block[1024];
        for (;;) {
            ssize_t count = ::read(descriptor, block, sizeof block);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0 || bytes.size() + static_cast<std::size_t>(count) > maxReadyRecordBytes) {
                if (count == 0) {
                    text = std::move(bytes);
                }
                break;
            }
            bytes.append(block, static_cast<std::size_t>(count));
        }
    }
    ::close(descriptor);
    return text;
}

}  // namespace

RuntimeDirectory::RuntimeDirectory(std::string directory, std::string runtimeKey,
                                   double startupTimeoutSeconds)
    : directory_(std::move(directory)),
      runtimeKey_(std::move(runtimeKey)),
      startupTimeout_(startupTimeoutSeconds) {}

std::string RuntimeDirectory::defaultDirectory() {
    return "/tmp/qor-vek-" + std::to_string(::getuid());
}

void RuntimeDirectory::prepare() const {
    // Created with its final mode: there is no moment in which the directory exists with looser bits.
    // The umask can only narrow 0700, and a narrower directory is refused below rather than widened.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw NativeFailure::systemCall("Creating runtime directory", errno);
    }
    struct stat status {};
    if (::lstat(directory_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid() || (status.st_mode & 0777) != 0700) {
        throw NativeFailure::runtimeDirectoryUnsafe();
    }
}

std::string RuntimeDirectory::executableLockPath() const {
    std::string path;
    try {
        path = runtime_key::ownExecutablePath("Identifying helper executable");
    } catch (const NativeFailure&) {
        throw NativeFailure::helperExecutableUnidentified();
    }
    // Per desktop: a new build on this path must wait for the old helper's clients on the same desktop,
    // but a helper of another desktop is no reason to refuse.
    return directory_ + "/path-" +
           runtime_key::sha256Hex(path + "\n" + DesktopIdentity::fromEnvironment().text()) + ".lock";
}

bool RuntimeDirectory::acceptsReady(const std::string& record) const {
    JSONValue value;
    try {
        value = decodeJSON(record);
    } catch (const JSONDecodeError&) {
        return false;
    }
    if (!value.isObject()) {
        return false;
    }
    const std::string* type = value["type"].string();
    const std::string* key = value["runtimeKey"].string();
    std::optional<double> pid = value["pid"].number();
    if (type == nullptr || *type != "ready" || key == nullptr || *key != runtimeKey_ || !pid) {
        return false;
    }
    if (*pid != std::floor(*pid) || *pid < 1 || *pid > INT32_MAX) {
        return false;
    }
    // A record left by a helper that died is never trusted: its process must exist and its socket must
    // be there, owned and private.
    return ::kill(static_cast<pid_t>(*pid), 0) == 0 && SharedSocket::isOwnedSocket(socketPath());
}

std::string RuntimeDirectory::existingReady() const {
    return *existingReady([] { return false; });
}

std::optional<std::string> RuntimeDirectory::existingReady(const std::function<bool()>& stopWaiting) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startupTimeout_);
    do {
        std::optional<std::string> record = readSmallFile(readyPath());
        if (record && acceptsReady(*record)) {
            if (record->empty() || record->back() != '\n') {
                record->push_back('\n');
            }
            return *record;
        }
        if (stopWaiting()) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(readyPollInterval);
    } while (std::chrono::steady_clock::now() < deadline);
    throw NativeFailure::helperNotReady();
}

JSONValue RuntimeDirectory::ready(int pid, const std::string& instanceID) const {
    return JSONValue::Object{{"type", "ready"},
                             {"protocol", 1},
                             {"runtimeKey", runtimeKey_},
                             {"pid", pid},
                             {"instanceId", instanceID}};
}

void RuntimeDirectory::publishReady(const std::string& encodedRecord) const {
    // Written beside the target and renamed over it, so a reader sees the old record or the whole new
    // one, never a half-written file. mkostemp creates the file exclusively with mode 0600.
    std::string temporary = readyPath() + ".XXXXXX";
    int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        throw NativeFailure::systemCall("Writing helper readiness record", errno);
    }
    auto fail = [&](const char* operation, int error) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        throw NativeFailure::systemCall(operation, error);
    };
    if (::fchmod(descriptor, 0600) != 0) {
        fail("Protecting helper readiness record", errno);
    }
    if (!writeAll(descriptor, encodedRecord)) {
        fail("Writing helper readiness record", errno);
    }
    if (::close(descriptor) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw NativeFailure::systemCall("Writing helper readiness record", error);
    }
    if (::rename(temporary.c_str(), readyPath().c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw NativeFailure::systemCall("Writing helper readiness record", error);
    }
}

}  // namespace vek
