// Trivial requests through the request coordinator over socketpairs: throughput and latency of the path
// frame -> coordinator -> scheduler slot -> worker executor -> reply writer, with one connection and with
// eight at once (which then also queue for the one native-operation slot).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "execution_harness/coordinator_harness.h"
#include "worker/driver_outcome.h"

namespace vek {
namespace {

// The script ignores the method and the parameters and answers every request with the same small
// object, so the measured time is almost wholly the path around the worker.
testing::ScriptedWorker::Script trivialWorker() {
    return [](const std::string&, const RequestParameters&) {
        return DriverOutcome::result(JSONValue(JSONValue::Object{{"ok", JSONValue(true)}}));
    };
}

// One client's loop: send a request, wait for its reply; the latencies in microseconds.
std::vector<double> roundTrips(testing::Client& client, int count, const std::string& prefix) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto sent = std::chrono::steady_clock::now();
        // The prefix and index keep ids distinct within one call, such as "c3-17" for the fourth
        // connection. Only one request is outstanding per client, so the next line read is taken
        // as its reply.
        client.sendLine(R"({"id":")" + prefix + std::to_string(i) +
                        R"(","method":"getCapabilities","params":{}})");
        // A failed read ends the loop early and leaves fewer than `count` latencies; the caller
        // counts by size, so an unanswered request does not enter the throughput.
        if (!client.readLine()) {
            break;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    return latencies;
}

// Sorts the caller's vector in place and rounds the rank down: with 2,000 values, 0.99 * 1999 =
// 1979.01 picks index 1979. An empty vector gives 0.
double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_TrivialRequests(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    constexpr int perConnection = 2000;
    // Helper and connections are set up before the timed loop and reused by each iteration, so
    // connecting is not measured.
    testing::Helper helper;
    std::vector<std::shared_ptr<testing::ConnectionRecord>> records;
    for (int i = 0; i < connections; ++i) {
        records.push_back(helper.connect(HelperConfiguration{}, trivialWorker()));
    }
    std::vector<double> all;
    std::size_t total = 0;
    for (auto _ : state) {
        // Sized before the threads start: each thread writes only its own element, so no lock is
        // needed, and the joins come before the reads.
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
        std::vector<std::thread> clients;
        for (int i = 0; i < connections; ++i) {
            clients.emplace_back([&, i] {
                latencies[static_cast<std::size_t>(i)] =
                    roundTrips(*records[static_cast<std::size_t>(i)]->client, perConnection,
                               "c" + std::to_string(i) + "-");
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        for (auto& each : latencies) {
            total += each.size();
            all.insert(all.end(), each.begin(), each.end());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
}
// Wall time matters because the requests run on client threads while this one waits in join. Eight
// connections over three iterations give up to 48,000 latencies.
BENCHMARK(BM_TrivialRequests)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
