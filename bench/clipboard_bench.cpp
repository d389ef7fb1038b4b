// A 1 MiB text paste through the X11 clipboard beside xclip moving the same megabyte. Needs a desktop:
//   scripts/testbed build/bench/bench_clipboard
// xclip: `xclip -selection clipboard -i` takes the clipboard, `xclip -o` reads it back (the raw transfer).
// paste: ClipboardPaste saves the user's clipboard, publishes the megabyte lazily, `xclip -o` reads it as the
// application would, and the user's clipboard is restored. The Paste command press through accessibility
// is not part of this figure.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "input/clipboard_paste.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_pasteboard.h"

namespace {

const std::string kMegabyte = [] {
    std::string text(1 << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 80) {
        text[i] = '\n';
    }
    return text;
}();

std::size_t xclipReadSize() {
    FILE* pipe = ::popen("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null", "r");
    std::size_t total = 0;
    char buffer[65536];
    std::size_t count;
    while (pipe && (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        total += count;
    }
    if (pipe) {
        ::pclose(pipe);
    }
    return total;
}

void xclipWrite(const std::string& text) {
    FILE* pipe = ::popen("xclip -selection clipboard -i", "w");
    std::fwrite(text.data(), 1, text.size(), pipe);
    ::pclose(pipe);  // xclip forks and serves from the background
}

void BM_XclipSetAndGet(benchmark::State& state) {
    for (auto _ : state) {
        xclipWrite(kMegabyte);
        if (xclipReadSize() != kMegabyte.size()) {
            state.SkipWithError("xclip read back a different size");
        }
    }
}
BENCHMARK(BM_XclipSetAndGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipboardPaste(benchmark::State& state) {
    vek::X11Display display;
    vek::X11Pasteboard pasteboard(display);
    vek::ClipboardPaste clipboard(pasteboard);
    xclipWrite("the user's clipboard");
    for (auto _ : state) {
        asio::io_context io;
        std::size_t read = 0;
        std::thread application;
        vek::ClipboardPaste::Operation operation =
            [&](vek::ClipboardPaste::Check check) -> asio::awaitable<void> {
            check();
            application = std::thread([&] { read = xclipReadSize(); });
            co_return;
        };
        std::exception_ptr error;
        asio::co_spawn(io,
                       clipboard.perform(
                           kMegabyte, "text", 64 << 20, 10, [] {}, operation),
                       [&](std::exception_ptr thrown) { error = thrown; });
        io.run();
        if (application.joinable()) {
            application.join();
        }
        if (error || read != kMegabyte.size()) {
            std::string why = "paste failed, read " + std::to_string(read);
            try {
                if (error) {
                    std::rethrow_exception(error);
                }
            } catch (const std::exception& failure) {
                why += std::string(": ") + failure.what();
            }
            state.SkipWithError(why.c_str());
            break;
        }
    }
}
BENCHMARK(BM_ClipboardPaste)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
