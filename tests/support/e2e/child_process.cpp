#include "e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vek::e2e {
namespace {

// A screenshot reply carries a whole PNG in Base64; anything beyond this is a runaway child, not a line.
constexpr std::size_t kMaxLineBytes = 64u << 20;

using Clock = std::chrono::steady_clock;

void closeQuietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::runtime_error systemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw systemError("pipe2", errno);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeQuietly(read);
        closeQuietly(write);
    }
};

// Standard error captured into an unlinked file: a child may write as much as it likes without anyone
// reading (a pipe blocks its writer once 64 KiB wait, and a GTK 4 application stalled that way stops
// answering the accessibility bus). The child writes through one descriptor, the test reads its own.
struct CaptureFile {
    int read = -1;
    int write = -1;
    CaptureFile() {
        const char* directory = std::getenv("TMPDIR");
        std::string name =
            std::string(directory && *directory ? directory : "/tmp") + "/vek-e2e-stderr.XXXXXX";
        write = ::mkostemp(name.data(), O_CLOEXEC);
        if (write < 0)
            throw systemError("mkostemp", errno);
        read = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        int error = errno;
        ::unlink(name.c_str());
        if (read < 0) {
            closeQuietly(write);
            throw systemError("open " + name, error);
        }
    }
    ~CaptureFile() {
        closeQuietly(read);
        closeQuietly(write);
    }
};

std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides) {
            if (text.size() > name.size() && text.substr(0, name.size()) == name &&
                text[name.size()] == '=') {
                replaced = true;
            }
        }
        if (!replaced)
            result.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
    if (options.arguments.empty())
        throw std::runtime_error("ChildProcess needs a program");
    Pipe input, output;
    std::optional<CaptureFile> errors;
    if (options.captureStderr)
        errors.emplace();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdin) {
        posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.captureStdout)
        posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    if (options.captureStderr)
        posix_spawn_file_actions_adddup2(&actions, errors->write, STDERR_FILENO);

    // Its own session: stopping the process group also stops what the child started, and a terminal's
    // signals meant for the test runner do not reach it twice.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    auto environment = mergedEnvironment(options.environment);
    auto envp = pointers(environment);
    auto argv = pointers(options.arguments);
    int error = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw systemError("starting " + options.arguments[0], error);

    if (options.pipeStdin)
        std::swap(stdin_, input.write);
    if (options.captureStdout) {
        std::swap(stdout_, output.read);
    } else {
        stdoutEnded_ = true;
    }
    if (options.captureStderr)
        std::swap(stderr_, errors->read);
}

ChildProcess::~ChildProcess() {
    if (!status_)
        stop();
    closeQuietly(stdin_);
    closeQuietly(stdout_);
    closeQuietly(stderr_);
}

bool ChildProcess::write(std::string_view bytes) {
    if (stdin_ < 0)
        return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL exists only for sockets; a closed pipe must not kill the test with SIGPIPE.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        ssize_t written = ::write(stdin_, bytes.data(), bytes.size());
        int error = errno;
        if (written < 0 && error == EPIPE) {
            timespec zero{};
            sigtimedwait(&pipeSignal, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (written < 0) {
            if (error == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool ChildProcess::writeLine(std::string_view line) {
    std::string framed(line);
    framed.push_back('\n');
    return write(framed);
}

void ChildProcess::closeStdin() {
    closeQuietly(stdin_);
}

bool ChildProcess::fillStdout(Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        pollfd entry{stdout_, POLLIN, 0};
        int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        ssize_t got = ::read(stdout_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            stdoutEnded_ = true;
            closeQuietly(stdout_);
            return false;
        }
        stdoutBuffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> ChildProcess::readLine(Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto end = stdoutBuffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = stdoutBuffer_.substr(0, end);
            stdoutBuffer_.erase(0, end + 1);
            return line;
        }
        if (stdoutBuffer_.size() > kMaxLineBytes)
            throw std::runtime_error("child wrote an over-long line");
        if (stdoutEnded_) {
            if (stdoutBuffer_.empty())
                return std::nullopt;
            return std::exchange(stdoutBuffer_, {});
        }
        if (!fillStdout(Milliseconds(remainingMs(deadline))) && !stdoutEnded_)
            return std::nullopt;
    }
}

std::string ChildProcess::capturedStderr() {
    while (stderr_ >= 0) {
        char chunk[4096];
        ssize_t got = ::read(stderr_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // the end of what it wrote so far
        stderrBuffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return stderrBuffer_;
}

void ChildProcess::reap(bool block) {
    if (status_ || pid_ <= 0)
        return;
    // Look first and reap after: while the ended child is a zombie its pid cannot be reused, so what it
    // left in its process group can be killed without hitting a stranger.
    siginfo_t info{};
    int done;
    do {
        done = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        status_ = -1;  // not our child any more: nothing left to wait for
        return;
    }
    if (info.si_pid != pid_)
        return;  // still running
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
}

std::optional<int> ChildProcess::wait(Milliseconds timeout) {
    // waitpid has no timeout; a short poll keeps this simple and costs nothing next to a process's life.
    auto deadline = Clock::now() + timeout;
    while (true) {
        reap(false);
        if (status_ || Clock::now() >= deadline)
            return status_;
        std::this_thread::sleep_for(Milliseconds(5));
    }
}

int ChildProcess::stop(Milliseconds grace) {
    reap(false);
    if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait(grace)) {
            ::kill(-pid_, SIGKILL);
            reap(true);
        }
    }
    return *status_;
}

}  // namespace vek::e2e
