#include "shared_helper/shared_helper_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/file_descriptor.h"
#include "protocol/json_value.h"
#include "protocol/native_failure.h"
#include "shared_helper/runtime_key.h"
#include "shared_helper/shared_helper_lock.h"
#include "shared_helper/shared_socket.h"

extern char** environ;

namespace vek {
namespace {

void writeAllToStandardOutput(const std::string& bytes) {
    if (!writeAll(STDOUT_FILENO, bytes)) {
        throw NativeFailure::systemCall("Writing helper readiness", errno);
    }
}

// The pipe's ends are moved above the standard descriptors: if this process runs with descriptor 0, 1 or 2
// closed, pipe() could hand out one of them and the child's dup2 onto 1 would then act on itself.
int aboveStandardDescriptors(int descriptor) {
    if (descriptor > STDERR_FILENO) {
        return descriptor;
    }
    int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    ::close(descriptor);
    if (moved < 0) {
        errno = error;
    }
    return moved;
}

// Owns what posix_spawn needs, whatever path leaves ensure().
class SpawnSetup {
public:
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actionsReady) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesReady) {
            posix_spawnattr_destroy(&attributes);
        }
    }

    posix_spawn_file_actions_t actions{};
    bool actionsReady = false;
    posix_spawnattr_t attributes{};
    bool attributesReady = false;
};

class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    // A helper that did not become ready is ended and reaped, so it neither lingers nor holds the lock.
    void killAndReap() const {
        ::kill(pid_, SIGKILL);
        reap();
    }
    void reap() const {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_;
};

}  // namespace

std::string SharedHelperLauncher::millisecondsText(double seconds) {
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds * 1000.0);
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string SharedHelperLauncher::ensure(const RuntimeDirectory& runtime, bool publishReady) {
    runtime.prepare();

    // The version lock is free exactly when no helper of this key runs or starts. The probe releases it
    // at once; the helper takes it for itself, and two launchers that both found it free are sorted out
    // by the helpers (the second one passes the first one's record on). The probe is repeated while
    // waiting for a record: a helper that holds the lock but is exiting (its last client just left) never
    // writes one, and the lock it lets go of means a new helper must be started.
    auto lockFree = [&runtime] { return SharedHelperLock::acquire(runtime.versionLockPath()).has_value(); };
    if (!lockFree()) {
        if (std::optional<std::string> record = runtime.existingReady(lockFree)) {
            if (publishReady) {
                writeAllToStandardOutput(*record);
            }
            return *record;
        }
    }

    std::string executable = runtime_key::ownExecutablePath("Resolving helper executable");

    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw SharedSocket::failure("Creating helper readiness pipe");
    }
    int readEnd = aboveStandardDescriptors(ends[0]);
    int writeEnd = aboveStandardDescriptors(ends[1]);
    if (readEnd < 0 || writeEnd < 0) {
        int error = errno;
        if (readEnd >= 0) {
            ::close(readEnd);
        }
        if (writeEnd >= 0) {
            ::close(writeEnd);
        }
        throw NativeFailure::systemCall("Creating helper readiness pipe", error);
    }
    std::shared_ptr<SharedSocket> readiness = SharedSocket::adopt(readEnd);
    FileDescriptor writeEndOwner(writeEnd);

    SpawnSetup setup;
    if (int error = posix_spawn_file_actions_init(&setup.actions); error != 0) {
        throw NativeFailure::startupCall("Creating helper spawn actions", error);
    }
    setup.actionsReady = true;
    int actionError = 0;
    for (int error :
         {posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
          posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, STDOUT_FILENO),
          posix_spawn_file_actions_addclose(&setup.actions, readEnd),
          posix_spawn_file_actions_addclose(&setup.actions, writeEnd)}) {
        if (actionError == 0) {
            actionError = error;
        }
    }
    // The helper gets a session of its own (it must outlive the controlling program's process group and
    // terminal) and a clean signal state whatever the caller had blocked or ignored.
    if (actionError == 0) {
        actionError = posix_spawnattr_init(&setup.attributes);
        setup.attributesReady = actionError == 0;
    }
    if (actionError == 0) {
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) {
            sigaddset(&defaults, signal);
        }
        for (int error :
             {posix_spawnattr_setflags(
                  &setup.attributes,
                  static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)),
              posix_spawnattr_setsigmask(&setup.attributes, &none),
              posix_spawnattr_setsigdefault(&setup.attributes, &defaults)}) {
            if (actionError == 0) {
                actionError = error;
            }
        }
    }
    if (actionError != 0) {
        throw NativeFailure::startupCall("Configuring helper spawn actions", actionError);
    }

    std::string timeoutText = millisecondsText(runtime.startupTimeout());
    std::vector<std::string> arguments{executable,
                                       "--serve",
                                       "--runtime-key",
                                       runtime.runtimeKey(),
                                       "--runtime-directory",
                                       runtime.directory(),
                                       "--startup-timeout-ms",
                                       timeoutText};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // The running image is spawned through /proc rather than by its path: a rebuild that replaced the
    // file since this process started must not come up serving this build's key.
    pid_t pid = 0;
    int spawnError =
        posix_spawn(&pid, "/proc/self/exe", &setup.actions, &setup.attributes, argv.data(), environ);
    writeEndOwner.reset();
    if (spawnError != 0) {
        throw NativeFailure::startupCall("Starting shared helper", spawnError);
    }

    Child child(pid);
    std::string line;
    JSONValue value;
    try {
        line = readiness->readHello(runtime.startupTimeout());
        value = decodeJSON(line);
        const std::string* type = value["type"].string();
        if (type == nullptr || *type != "ready") {
            throw NativeFailure::fromErrorLine(value);
        }
    } catch (...) {
        child.killAndReap();
        readiness->close();
        throw;
    }
    // A helper that lost the election passed the winner's record on and ends right after, which closes
    // its end of the pipe. The caller goes on only once it is gone: a client served by the winner must
    // not find a second process of the key still about, nor leave it behind as a zombie of its own for
    // its whole life. One that does not end within the startup timeout is ended here.
    if (value["pid"].number() != std::optional<double>(pid)) {
        if (readiness->awaitEnd(runtime.startupTimeout())) {
            child.reap();
        } else {
            child.killAndReap();
        }
    }
    readiness->close();
    line.push_back('\n');
    if (publishReady) {
        writeAllToStandardOutput(line);
    }
    return line;
}

}  // namespace vek
