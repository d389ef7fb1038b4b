// Throughput of the protocol layer: decoding and admitting a request line, wire-encoding replies that
// hold a large string (a getState text or a base64 screenshot of about 10 MB), and telling a 30 MB reply
// from a diagnostic line by decoding or by scanning (build/bench/bench_protocol --benchmark_filter=classify).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "protocol/json_scan.h"
#include "protocol/json_value.h"
#include "protocol/native_request.h"
#include "protocol/request_parameters.h"

namespace {

const std::string typicalRequest =
    R"({"id":"req-000123","method":"click","params":{"appHandle":"app-3f2a9c1e-0001","snapshotId":)"
    R"("snapshot-3f2a9c1e-0002","elementIndex":42,"mouseButton":"left","modifiers":["command","shift"],)"
    R"("clickCount":2}})";

void decodeAndAdmitTypicalRequest(benchmark::State& state) {
    for (auto _ : state) {
        const vek::JSONValue decoded = vek::decodeJSON(typicalRequest);
        const vek::NativeRequest request = vek::NativeRequest::parse(typicalRequest, decoded);
        const vek::RequestParameters params(request);
        benchmark::DoNotOptimize(params.integer("elementIndex", 0, INT64_MAX));
        benchmark::DoNotOptimize(params.modifiers());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typicalRequest.size()));
}
BENCHMARK(decodeAndAdmitTypicalRequest);

// A paste of nearly the default request limit: one long string member.
void decodeAndAdmitLargePaste(benchmark::State& state) {
    std::string text;
    std::mt19937 random(7);
    while (text.size() < 1000000) {
        text += "Lorem ipsum dolor sit amet, \\\"quoted\\\" caf\\u00e9 \xE2\x82\xAC 42\\n";
    }
    const std::string line = R"({"id":"p","method":"paste","params":{"appHandle":"a","text":")" + text +
                             R"(","format":"text","maxClipboardBytes":4194304,"pasteReadTimeoutMs":2000}})";
    for (auto _ : state) {
        const vek::JSONValue decoded = vek::decodeJSON(line);
        const vek::RequestParameters params(vek::NativeRequest::parse(line, decoded));
        benchmark::DoNotOptimize(params.values().size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(decodeAndAdmitLargePaste)->Unit(benchmark::kMillisecond);

// Snapshot-like text: indented lines with roles, titles, quotes and some non-ASCII names.
std::string snapshotText(std::size_t size) {
    std::string text;
    text.reserve(size + 200);
    for (int index = 0; text.size() < size; ++index) {
        text += std::string(static_cast<std::size_t>(index % 12), '\t');
        text += std::to_string(index) + " button \"Save \xE2\x80\x94 Document " + std::to_string(index) +
                "\" enabled, focused Help: https://example.org/help/" + std::to_string(index) + "\n";
    }
    return text;
}

std::string base64Like(std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, 'A');
    std::mt19937 random(11);
    for (char& c : text) {
        c = alphabet[random() % 64];
    }
    return text;
}

void encodeReply(benchmark::State& state, const std::string& big) {
    const vek::JSONValue reply(vek::JSONValue::Object{
        {"id", "req-1"},
        {"result",
         vek::JSONValue(vek::JSONValue::Object{
             {"snapshotId", "snapshot-1"}, {"text", big}, {"elementCount", 1234}, {"truncated", false}})},
    });
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string line = vek::encodeWireLine(reply);
        bytes = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void wireEncodeTenMegabyteSnapshotText(benchmark::State& state) {
    encodeReply(state, snapshotText(10 * 1024 * 1024));
}
BENCHMARK(wireEncodeTenMegabyteSnapshotText)->Unit(benchmark::kMillisecond);

void wireEncodeTenMegabyteBase64(benchmark::State& state) {
    encodeReply(state, base64Like(10 * 1024 * 1024));
}
BENCHMARK(wireEncodeTenMegabyteBase64)->Unit(benchmark::kMillisecond);

// What the stdio client does with every reply line: tell a diagnostic from a reply. Decoding the
// screenshot-sized line whole, beside the scan that checks it as JSON and reads only its "type".
const std::string& thirtyMegabyteReply() {
    static const std::string line = vek::encodeWireLine(vek::JSONValue(vek::JSONValue::Object{
        {"id", "req-1"},
        {"result", vek::JSONValue(vek::JSONValue::Object{{"image", base64Like(30 * 1024 * 1024)},
                                                         {"text", snapshotText(64 * 1024)}})}}));
    return line;
}

void classifyReplyByDecoding(benchmark::State& state) {
    for (auto _ : state) {
        vek::JSONValue value = vek::decodeJSON(thirtyMegabyteReply());
        benchmark::DoNotOptimize(value["type"].string());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * thirtyMegabyteReply().size()));
}
BENCHMARK(classifyReplyByDecoding)->Unit(benchmark::kMillisecond);

void classifyReplyByScan(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            vek::certainlyNotTopLevelString(thirtyMegabyteReply(), "type", "diagnostic"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * thirtyMegabyteReply().size()));
}
BENCHMARK(classifyReplyByScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
