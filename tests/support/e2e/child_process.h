#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::e2e {

using Milliseconds = std::chrono::milliseconds;

struct ChildOptions {
    std::vector<std::string> arguments;  // arguments[0] is the program; found on PATH when it has no slash
    // Added to (or replacing entries of) this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    bool pipeStdin = true;       // else the child reads /dev/null
    bool captureStdout = true;   // else the child writes to this process's standard output
    bool captureStderr = false;  // else it goes to this process's standard error, so ctest shows it
};

// A program started for a test, with pipes to its standard streams, in its own session so that stopping
// it also stops what it started. Used from one thread. The destructor stops and reaps it.
class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's standard input; false when the child no longer reads it.
    bool write(std::string_view bytes);
    bool writeLine(std::string_view line);
    void closeStdin();

    // The next line of standard output (without its line feed), or none when nothing complete arrived
    // in time or the stream ended; outputEnded() tells these apart. A last line without a line feed is
    // returned at the end of the stream.
    std::optional<std::string> readLine(Milliseconds timeout);
    bool outputEnded() const { return stdoutEnded_; }
    // What the child wrote to standard error so far (only with captureStderr), read without waiting.
    std::string capturedStderr();

    // The exit status (the code, or 128 + the signal number), once the child has ended.
    std::optional<int> wait(Milliseconds timeout);
    std::optional<int> exitStatus() const { return status_; }
    // SIGTERM to the child's process group, then SIGKILL after `grace`; returns the exit status. When
    // the child ends, whatever it left in its process group is killed with it.
    int stop(Milliseconds grace = Milliseconds(2000));

private:
    bool fillStdout(Milliseconds timeout);
    void reap(bool block);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string stdoutBuffer_;
    std::string stderrBuffer_;
    bool stdoutEnded_ = false;
    std::optional<int> status_;
};

}  // namespace vek::e2e
