#pragma once

// What the shared helper runtime's end-to-end tests have in common: the runtime directory of the
// testbed, readiness records, helper processes and their exit statuses.
//
// Every test program that includes this becomes a child subreaper: a shared helper detaches from the
// client that started it, and when that client ends the helper is re-parented to the test, which can then
// reap it and read its exit status (143 after SIGTERM, 0 after its last client left).

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/e2e_paths.h"
#include "e2e/wait_for.h"

namespace vek::e2e::runtime {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const bool subreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

inline std::string defaultDirectory() {
    return "/tmp/qor-vek-" + std::to_string(::getuid());
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    char block[65536];
    while (file.read(block, sizeof block) || file.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(file.gcount()));
    }
    return text;
}

inline std::string sha256Hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned index = 0; index < length; ++index) {
        text += hex[digest[index] >> 4];
        text += hex[digest[index] & 15];
    }
    return text;
}

inline std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Where the GNU build id of an ELF file lies in its bytes: found through the section headers (the
// program reads its program headers), so the two readings check each other. {0, 0} when there is none.
inline std::pair<std::size_t, std::size_t> buildIDSpan(const std::string& file) {
    Elf64_Ehdr header{};
    if (file.size() < sizeof header) {
        return {0, 0};
    }
    std::memcpy(&header, file.data(), sizeof header);
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        Elf64_Shdr section{};
        std::size_t at = header.e_shoff + index * sizeof section;
        if (at + sizeof section > file.size()) {
            break;
        }
        std::memcpy(&section, file.data() + at, sizeof section);
        if (section.sh_type != SHT_NOTE || section.sh_offset + sizeof(Elf64_Nhdr) > file.size()) {
            continue;
        }
        Elf64_Nhdr note{};
        std::memcpy(&note, file.data() + section.sh_offset, sizeof note);
        std::size_t description = section.sh_offset + sizeof note + (note.n_namesz + 3) / 4 * 4;
        if (note.n_type == NT_GNU_BUILD_ID && description + note.n_descsz <= file.size()) {
            return {description, note.n_descsz};
        }
    }
    return {0, 0};
}

// The same program as another build: its build id changed (a real rebuild changes it with the code).
inline std::string asAnotherBuild(std::string file) {
    auto [at, size] = buildIDSpan(file);
    for (std::size_t index = at; index < at + size; ++index) {
        file[index] = static_cast<char>(~file[index]);
    }
    return file;
}

// The runtime key a client of `executable` computes on this desktop: the digest of the build's identity
// (its GNU build id) and the desktop identity (the testbed's DISPLAY is already in its normal form ":N").
inline std::string desktopKey(const std::string& executable) {
    std::string identity = "display=" + environmentText("DISPLAY") +
                           "\nsession-bus=" + environmentText("DBUS_SESSION_BUS_ADDRESS") +
                           "\naccessibility-bus=" + environmentText("AT_SPI_BUS_ADDRESS") +
                           "\nwayland=" + environmentText("WAYLAND_DISPLAY") + "\n";
    std::string bytes = readFile(executable);
    auto [at, size] = buildIDSpan(bytes);
    std::string build = "gnu-build-id:";
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t index = at; index < at + size; ++index) {
        build += hex[static_cast<unsigned char>(bytes[index]) >> 4];
        build += hex[static_cast<unsigned char>(bytes[index]) & 15];
    }
    return sha256Hex((size > 0 ? build : sha256Hex(bytes)) + "\n" + identity);
}

// Copies the build's two programs (the client's and the helper program) into `folder`; answers the
// client program's path there. With `anotherBuild` the client program is given another build id, as a
// rebuild of the client would have.
inline std::string copyPrograms(const std::string& folder, bool anotherBuild = false) {
    std::string client = folder + "/vek-native";
    std::string helper = folder + "/vek-native-helper";
    std::string bytes = readFile(vekNativePath());
    std::ofstream(client + ".new", std::ios::binary) << (anotherBuild ? asAnotherBuild(bytes) : bytes);
    std::ofstream(helper + ".new", std::ios::binary) << readFile(buildPath("vek-native-helper"));
    for (const std::string& path : {client, helper}) {
        ::chmod((path + ".new").c_str(), 0755);
        // Put in place as a build tool does: a program that runs keeps its old file.
        std::filesystem::rename(path + ".new", path);
    }
    return client;
}

inline unsigned permissionBits(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xffff;
}

inline bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Alive and not a zombie: a helper that exited but was not reaped yet counts as gone.
inline bool processRuns(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The exit status (code, or 128 + signal) of a helper re-parented to this test, once it ended and its
// launching client is gone; none on timeout.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> status;
    waitFor(
        [&] {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) != pid) {
                return false;
            }
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        timeout);
    return status;
}

// The desktop's X server: the only Xvfb of the testbed's private PID namespace.
inline pid_t displayServer() {
    pid_t found = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            readFile(entry.path().string() + "/comm") == "Xvfb\n") {
            if (found > 0) {
                return -1;
            }
            found = std::stoi(name);
        }
    }
    return found;
}

// Stops the process `pid` (SIGSTOP) for the scope, and lets it go on at its end whatever the test did
// meanwhile: a stopped X server left behind would freeze the rest of the program's tests.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : pid_(pid), stopped_(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
    ~StoppedProcess() {
        if (stopped_) {
            ::kill(pid_, SIGCONT);
        }
    }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

    bool stopped() const { return stopped_; }

private:
    pid_t pid_;
    bool stopped_;
};

inline std::optional<Json> readyRecord(const std::string& directory, const std::string& key) {
    std::string text = readFile(directory + "/" + key + ".ready");
    Json value = Json::parse(text, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// Ends every helper left in `directory` by an earlier test and removes its files, so each test starts
// from an empty runtime directory. Only ever used on the testbed's private directory or a temporary one.
inline void emptyRuntimeDirectory(const std::string& directory) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        std::string path = entry.path().string();
        if (entry.path().extension() == ".ready") {
            Json record = Json::parse(readFile(path), nullptr, false);
            if (record.is_object() && record["pid"].is_number_integer()) {
                pid_t pid = record["pid"].get<pid_t>();
                ::kill(pid, SIGKILL);
                reap(pid, 2000ms);
            }
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
    // Whatever else ended meanwhile and was handed to us.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A test in the default runtime directory, where the stdio client meets its helpers. The testbed makes
// that directory a private tmpfs for each test program; without that isolation the test would meet the
// developer's own helpers, so it is skipped. Each test starts and ends with the directory empty.
class IsolatedRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testbedIsolated()) {
            GTEST_SKIP() << "needs scripts/testbed's private runtime directory";
        }
        ASSERT_TRUE(subreaper);
        emptyRuntimeDirectory(directory);
    }
    void TearDown() override {
        if (testbedIsolated()) {
            emptyRuntimeDirectory(directory);
        }
    }

    const std::string directory = defaultDirectory();
};

// A program run to its end with /dev/null as input: exit status, standard output, standard error.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

inline Finished runToEnd(std::vector<std::string> arguments, std::chrono::milliseconds timeout = 20000ms) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.pipeStdin = false;
    options.captureStderr = true;
    ChildProcess child(std::move(options));
    Finished finished;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!child.outputEnded() && std::chrono::steady_clock::now() < deadline) {
        if (auto line = child.readLine(100ms)) {
            finished.out += *line + "\n";
        }
    }
    finished.status = child.wait(1000ms).value_or(-1);
    finished.err = child.capturedStderr();
    return finished;
}

// A private runtime directory (mode 0700) for the helper-side modes, removed with its helpers.
class PrivateDirectory {
public:
    PrivateDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-rt-XXXXXX").string();
        base_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        path_ = base_ + "/run";
    }
    ~PrivateDirectory() {
        if (exists(path_) && !std::filesystem::is_symlink(path_)) {
            ::chmod(path_.c_str(), 0700);
            emptyRuntimeDirectory(path_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& base() const { return base_; }
    const std::string& path() const { return path_; }

private:
    std::string base_;
    std::string path_;
};

}  // namespace vek::e2e::runtime
