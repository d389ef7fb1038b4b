// The shared helper runtime measured as a controlling program meets it, side by side in one run:
//   coldStartToFirstReply        start the stdio client with no helper running, until the first reply
//   warmStartToFirstReply        the same while a helper already runs (another client keeps it alive)
//   roundTripThroughClient       one trivial request and its reply through a running client and helper
//   roundTripStraightToSocket    the same request written straight to the helper's socket
//   getCapabilitiesThroughClient a native request that passes the worker's session rule, through the
//                                client (counters p50_us and p99_us); run on a desktop (scripts/testbed)
//   idleHelperMemory             resident memory of a helper that serves one idle client (counter)
//   loadThirtyTwoClients         32 clients at once, 1,000 mixed requests each, two rounds: throughput,
//                                latency, lost/misordered/malformed replies, the helper's footprint
//   freshClientBesideWmctrl      a fresh client process that sends getCapabilities to a warm helper and
//                                exits, taking turns with `wmctrl -l` (a fresh process asking the window
//                                manager for its windows); counters: medians and best of both, in ms.
//                                Run on a desktop: scripts/testbed build/bench/bench_runtime
//                                --benchmark_filter=Wmctrl
//
// These are process-level figures, so the benchmark drives the built program (build/vek-native) as child
// processes. It runs a private copy of the programs whose client program has another build id: another
// runtime key, so the measured helper is never one that happens to run already. The trivial request is a
// method the helper does not know: it travels the whole way (framing, coordinator, slot, admission, reply)
// without touching the desktop, so the figures hold with or without a display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/json_value.h"
#include "shared_helper/desktop_identity.h"
#include "shared_helper/runtime_key.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string trivialRequest = R"({"id":"b","method":"benchmarkNoSuchMethod","params":{}})";

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    char block[65536];
    while (file.read(block, sizeof block) || file.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(file.gcount()));
    }
    return text;
}

// Bytes of `hex` (lower-case hexadecimal digits).
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

// The private copy of build/vek-native and its helper program, made once per run and removed at exit. The
// copy of the client's program gets another build id, so its runtime key is its own.
class ProgramCopy {
public:
    ProgramCopy() {
        std::filesystem::path bench = std::filesystem::canonical("/proc/self/exe");
        std::filesystem::path build = bench.parent_path().parent_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        folder_ = pattern;
        path_ = folder_ + "/vek-native";
        std::string original = (build / "vek-native").string();
        std::string bytes = readFile(original);
        std::string helper = readFile((build / "vek-native-helper").string());
        if (bytes.empty() || helper.empty()) {
            throw std::runtime_error("build vek-native first: " + original);
        }
        std::string identity = vek::runtime_key::ofExecutable(original);
        const std::string prefix = "gnu-build-id:";
        if (identity.rfind(prefix, 0) != 0) {
            throw std::runtime_error("vek-native has no build id");
        }
        std::string id = fromHex(identity.substr(prefix.size()));
        std::size_t at = bytes.find(id);
        for (std::size_t index = 0; index < id.size(); ++index) {
            bytes[at + index] = static_cast<char>(~bytes[at + index]);
        }
        std::ofstream(path_, std::ios::binary) << bytes;
        std::ofstream(folder_ + "/vek-native-helper", std::ios::binary) << helper;
        ::chmod(path_.c_str(), 0755);
        ::chmod((folder_ + "/vek-native-helper").c_str(), 0755);
        // The key its clients compute, by the code they compute it with.
        key_ = vek::runtime_key::forDesktop(vek::runtime_key::ofExecutable(path_),
                                            vek::DesktopIdentity::fromEnvironment().text());
    }
    ~ProgramCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string socketPath() const { return directory() + "/" + key_ + ".sock"; }
    std::string readyPath() const { return directory() + "/" + key_ + ".ready"; }
    static std::string directory() { return "/tmp/qor-vek-" + std::to_string(::getuid()); }

private:
    std::string folder_;
    std::string path_;
    std::string key_;
};

ProgramCopy& program() {
    static ProgramCopy copy;
    return copy;
}

// Reads from `descriptor` until `buffer` holds a whole line, and takes that line out (without its line
// feed). Throws `ended` when the peer ends first.
std::string takeLine(int descriptor, std::string& buffer, const char* ended) {
    for (;;) {
        std::size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        char block[65536];
        ssize_t count = ::read(descriptor, block, sizeof block);
        if (count <= 0) {
            throw std::runtime_error(ended);
        }
        buffer.append(block, static_cast<std::size_t>(count));
    }
}

// A stdio client with pipes on its standard input and output.
class Client {
public:
    Client() {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::string path = program().path();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        stdout_ = output[0];
    }
    ~Client() {
        if (stdin_ >= 0) {
            ::close(stdin_);
        }
        // Drain until the client ends, so it never blocks on a full pipe.
        char block[4096];
        while (::read(stdout_, block, sizeof block) > 0) {
        }
        ::close(stdout_);
        ::waitpid(pid_, nullptr, 0);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request line out, one reply line in (returned).
    std::string roundTrip(const std::string& line) {
        std::string out = line + "\n";
        if (::write(stdin_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            throw std::runtime_error("client input closed");
        }
        return takeLine(stdout_, buffer_, "client ended without a reply");
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

bool helperRuns() {
    return std::filesystem::exists(program().socketPath());
}

void waitUntilHelperGone() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (helperRuns() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

void coldStartToFirstReply(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        waitUntilHelperGone();
        state.ResumeTiming();
        {
            Client client;
            client.roundTrip(trivialRequest);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(coldStartToFirstReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void warmStartToFirstReply(benchmark::State& state) {
    Client keeper;
    keeper.roundTrip(trivialRequest);
    for (auto _ : state) {
        {
            Client client;
            client.roundTrip(trivialRequest);
            state.PauseTiming();  // the client's exit is not part of its start
        }
        state.ResumeTiming();
    }
}
BENCHMARK(warmStartToFirstReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void roundTripThroughClient(benchmark::State& state) {
    Client client;
    client.roundTrip(trivialRequest);
    for (auto _ : state) {
        client.roundTrip(trivialRequest);
    }
}
BENCHMARK(roundTripThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

void getCapabilitiesThroughClient(benchmark::State& state) {
    const std::string request = R"({"id":"c","method":"getCapabilities","params":{}})";
    Client client;
    client.roundTrip(request);
    std::vector<double> latencies;
    for (auto _ : state) {
        auto sent = std::chrono::steady_clock::now();
        client.roundTrip(request);
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(getCapabilitiesThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A connection that speaks the helper's own protocol: hello, then request lines.
class DirectConnection {
public:
    DirectConnection() {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, program().socketPath().c_str(), sizeof address.sun_path - 1);
        if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("no helper socket");
        }
        std::string record = readFile(program().readyPath());
        std::size_t keyAt = record.find("\"runtimeKey\":\"");
        std::string key = record.substr(keyAt + 14, 64);
        send(R"({"type":"hello","protocol":1,"runtimeKey":")" + key +
             R"(","config":{"maxRequestBytes":1048576,"maxResponseBytes":33554432,"axTimeoutMs":30000,)"
             R"("textEventIntervalMs":0.25,"screenshotTimeoutMs":5000,"timeoutMs":30000,"graceMs":3000}})");
        readLine();
    }
    ~DirectConnection() { ::close(descriptor_); }
    DirectConnection(const DirectConnection&) = delete;
    DirectConnection& operator=(const DirectConnection&) = delete;

    void roundTrip(const std::string& line) {
        send(line);
        readLine();
    }

private:
    void send(const std::string& line) {
        std::string out = line + "\n";
        if (::send(descriptor_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            throw std::runtime_error("helper closed");
        }
    }
    void readLine() { (void)takeLine(descriptor_, buffer_, "helper ended without a reply"); }

    int descriptor_ = -1;
    std::string buffer_;
};

void roundTripStraightToSocket(benchmark::State& state) {
    Client keeper;  // starts the helper and keeps it running
    keeper.roundTrip(trivialRequest);
    DirectConnection connection;
    for (auto _ : state) {
        connection.roundTrip(trivialRequest);
    }
}
BENCHMARK(roundTripStraightToSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A field of /proc/<pid>/status ("VmRSS:" in KiB, "Threads:"); -1 when missing.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::stol(line.substr(name.size()));
        }
    }
    return -1;
}

long residentKilobytes(pid_t pid) {
    return statusField(pid, "VmRSS:");
}

pid_t helperPid() {
    std::string record = readFile(program().readyPath());
    std::size_t pidAt = record.find("\"pid\":");
    return static_cast<pid_t>(std::stol(record.substr(pidAt + 6)));
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `argv` with standard output on /dev/null to its end.
void runToEnd(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed (is wmctrl installed, and is there a desktop?)");
    }
}

void freshClientBesideWmctrl(benchmark::State& state) {
    const std::string request = R"({"id":"c","method":"getCapabilities","params":{}})";
    Client keeper;
    keeper.roundTrip(request);
    std::vector<double> client;
    std::vector<double> wmctrl;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        {
            Client fresh;
            fresh.roundTrip(request);
        }  // its standard input closes, and it is waited for
        client.push_back(millisecondsSince(started));
        started = std::chrono::steady_clock::now();
        runToEnd({"wmctrl", "-l"});
        wmctrl.push_back(millisecondsSince(started));
    }
    std::sort(client.begin(), client.end());
    std::sort(wmctrl.begin(), wmctrl.end());
    state.counters["client_p50_ms"] = client[client.size() / 2];
    state.counters["client_best_ms"] = client.front();
    state.counters["wmctrl_p50_ms"] = wmctrl[wmctrl.size() / 2];
    state.counters["wmctrl_best_ms"] = wmctrl.front();
}
BENCHMARK(freshClientBesideWmctrl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void idleHelperMemory(benchmark::State& state) {
    Client keeper;
    keeper.roundTrip(trivialRequest);
    pid_t helper = helperPid();
    std::this_thread::sleep_for(200ms);  // let the first request's transient memory settle
    long kilobytes = 0;
    for (auto _ : state) {
        kilobytes = residentKilobytes(helper);
    }
    state.counters["rss_MiB"] = static_cast<double>(kilobytes) / 1024.0;
}
BENCHMARK(idleHelperMemory)->Iterations(1);

// What the helper holds: resident memory, threads, open descriptors.
struct Footprint {
    long residentKiB = 0;
    long threads = 0;
    long descriptors = 0;
};

Footprint footprint(pid_t pid) {
    Footprint held{residentKilobytes(pid), statusField(pid, "Threads:"), 0};
    std::error_code ignored;
    for (auto entry = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         entry != std::filesystem::directory_iterator(); entry.increment(ignored)) {
        ++held.descriptors;
    }
    return held;
}

// Once every client of a round has gone, the helper winds their connections down (threads joined,
// sockets closed); waits until its threads and descriptors are back where they were, at most 10 s.
Footprint settledFootprint(pid_t pid, const Footprint& before) {
    Footprint now = footprint(pid);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((now.threads > before.threads || now.descriptors > before.descriptors) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = footprint(pid);
    }
    return now;
}

// The load test's mix: native requests (the worker's session rule), the application queue (catalog,
// search, selection), failures of selection and handles, and a method the helper does not know.
std::string mixedRequest(int client, int index) {
    static const char* const kinds[] = {
        R"("method":"getCapabilities","params":{})",
        R"("method":"listApps","params":{})",
        R"("method":"findApps","params":{"query":"text editor","maxAppMatches":5})",
        R"("method":"getApp","params":{"selector":"no.such.application"})",
        R"("method":"listWindows","params":{"appHandle":"app:stale:1"})",
        R"("method":"benchmarkNoSuchMethod","params":{})",
    };
    return R"({"id":"c)" + std::to_string(client) + "-" + std::to_string(index) + R"(",)" +
           kinds[index % std::size(kinds)] + "}";
}

struct RoundTally {
    std::mutex mutex;
    std::vector<double> latenciesUs;
    long answered = 0;
    long lost = 0;        // requests without a reply (the client or the helper ended first)
    long misordered = 0;  // a reply to another request than the one waited for
    long malformed = 0;   // not JSON, or not exactly one of result and error
};

// A reply must be an object with the request's id and exactly one of "result" and "error".
void judge(const std::string& reply, const std::string& id, RoundTally& tally) {
    try {
        vek::JSONValue value = vek::decodeJSON(reply);
        const std::string* replyID = value["id"].string();
        bool result = value.object() != nullptr && value.object()->contains("result");
        bool error =
            value["error"]["code"].string() != nullptr && value["error"]["message"].string() != nullptr;
        if (replyID == nullptr || result == error) {
            ++tally.malformed;
        } else if (*replyID != id) {
            ++tally.misordered;
        }
    } catch (const vek::JSONDecodeError&) {
        ++tally.malformed;
    }
}

// 32 stdio clients at once, 1,000 mixed requests each (one at a time per client, as a controlling program
// sends them), two rounds; a client that keeps the helper alive between rounds. Counters: requests per
// second, latency p50/p99 per round, lost, misordered and malformed replies (all must be 0), and the
// helper's resident memory, threads and descriptors before the rounds and after each one (flat). Run on a
// desktop: scripts/testbed build/bench/bench_runtime --benchmark_filter=load
void loadThirtyTwoClients(benchmark::State& state) {
    constexpr int clients = 32;
    constexpr int requests = 1000;
    Client keeper;
    // Every kind of request once before measuring: the catalog, the application index and what else is
    // made on first use count as the helper's settled state, not as growth.
    for (int kind = 0; kind < 6; ++kind) {
        keeper.roundTrip(mixedRequest(clients, kind));
    }
    pid_t helper = helperPid();
    std::this_thread::sleep_for(200ms);
    Footprint before = footprint(helper);
    state.counters["rss_before_MiB"] = static_cast<double>(before.residentKiB) / 1024.0;
    state.counters["threads_before"] = static_cast<double>(before.threads);
    state.counters["fds_before"] = static_cast<double>(before.descriptors);
    int round = 0;
    long lost = 0;
    long misordered = 0;
    long malformed = 0;
    for (auto _ : state) {
        ++round;
        RoundTally tally;
        auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([client, &tally] {
                std::vector<double> latencies;
                RoundTally own;
                int sent = 0;
                try {
                    Client process;
                    for (; sent < requests; ++sent) {
                        std::string line = mixedRequest(client, sent);
                        auto at = std::chrono::steady_clock::now();
                        std::string reply = process.roundTrip(line);
                        latencies.push_back(millisecondsSince(at) * 1000.0);
                        judge(reply, "c" + std::to_string(client) + "-" + std::to_string(sent), own);
                    }
                } catch (const std::exception&) {
                    own.lost += requests - sent;
                }
                std::lock_guard lock(tally.mutex);
                tally.latenciesUs.insert(tally.latenciesUs.end(), latencies.begin(), latencies.end());
                tally.answered += static_cast<long>(latencies.size());
                tally.lost += own.lost;
                tally.misordered += own.misordered;
                tally.malformed += own.malformed;
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        double seconds = millisecondsSince(started) / 1000.0;
        state.PauseTiming();
        std::sort(tally.latenciesUs.begin(), tally.latenciesUs.end());
        std::string prefix = "round" + std::to_string(round) + "_";
        state.counters[prefix + "requests_per_s"] = static_cast<double>(tally.answered) / seconds;
        if (!tally.latenciesUs.empty()) {
            state.counters[prefix + "p50_us"] = tally.latenciesUs[tally.latenciesUs.size() / 2];
            state.counters[prefix + "p99_us"] = tally.latenciesUs[tally.latenciesUs.size() * 99 / 100];
        }
        lost += tally.lost;
        misordered += tally.misordered;
        malformed += tally.malformed;
        Footprint after = settledFootprint(helper, before);
        state.counters[prefix + "rss_MiB"] = static_cast<double>(after.residentKiB) / 1024.0;
        state.counters[prefix + "threads"] = static_cast<double>(after.threads);
        state.counters[prefix + "fds"] = static_cast<double>(after.descriptors);
        state.ResumeTiming();
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["misordered"] = static_cast<double>(misordered);
    state.counters["malformed"] = static_cast<double>(malformed);
}
BENCHMARK(loadThirtyTwoClients)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
