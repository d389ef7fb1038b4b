/*
 * Runs the real capture sequence and PNG encoder against a fake desktop and decodes the output
 * with libspng. The fixture sets up a process and a window, remembers what a worker would have
 * seen of them, and `run` turns that into a request and waits for its answer. Fault cases change
 * the desktop after that picture was taken, so the sequence finds a mismatch. The encoder tests
 * need no desktop: they pass images straight to `WindowCapture::encode`.
 */
#include "capture/system_capture.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <chrono>
#include <future>
#include <mutex>

#include "fake_desktop/fake_desktop.h"
#include "protocol/cancellation_latch.h"

namespace vek {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::FakeWindowServer;

// Starts from a default script and changes just the fields the edit touches, so a case spells out
// nothing but its own fault.
template <class Edit>
testing::FakeCaptureScript script(Edit edit) {
    testing::FakeCaptureScript scripted;
    edit(scripted);
    return scripted;
}

// The system sequence over the fake desktop, driven directly: a capture of window 7 of process 10, which
// the worker saw at (10, 20, 300, 200).
class SystemCaptureTest : public ::testing::Test {
public:
    // The start time goes into the identity beside the pid, because a pid alone can't tell a
    // process from a later one that reuses its number.
    SystemCaptureTest() {
        ProcessStartTime started = desktop.processes.addProcess(10, "editor", "/usr/bin/editor");
        identity = ProcessIdentity{10, started.seconds, started.microseconds};
        desktop.windowServer.addWindow(FakeWindowServer::window(7, 10, "Doc", 10, 20, 300, 200));
        bounds = WindowBounds{10, 20, 300, 200};
    }

    // Runs one capture to its end; `cancelled` is the capture's own cancellation flag.
    CaptureResult run(bool cancelled = false) {
        // `done` lives on this stack frame and the completion holds a reference to it.
        // `result.get()` therefore waits for the answer even after the ten-second expectation has
        // failed, which keeps the frame in place until a value is set.
        std::promise<CaptureResult> done;
        auto result = done.get_future();
        WindowInfo window;
        window.windowID = 7;
        window.pid = 10;
        window.bounds = bounds;
        // Stages are appended under the lock so that records may arrive on a thread other than the
        // test's. The stage must be present and a string: `at` throws when the key is missing.
        ScreenshotTrace trace("r1", std::chrono::steady_clock::now(), [this](const JSONValue& record) {
            std::lock_guard guard(lock);
            stages.push_back(*record.object()->at("stage").string());
        });
        // The request carries the bounds the fixture remembers, not the ones the window server has
        // now. Tests create a mismatch by moving the window and leaving `bounds` alone.
        CaptureRequest request{CaptureTarget{"app", identity, window}, latch, nullptr, trace,
                               [cancelled] { return cancelled; }};
        system->start(std::move(request),
                      [&done](CaptureResult answer) { done.set_value(std::move(answer)); });
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
        return result.get();
    }
    // On an unexpected success this records a test failure and returns an empty NativeFailure, so
    // the caller's comparisons still run and a table loop goes on to its next case.
    static NativeFailure failureOf(const CaptureResult& result) {
        if (const auto* failure = std::get_if<NativeFailure>(&result)) {
            return *failure;
        }
        ADD_FAILURE() << "expected a failure";
        return NativeFailure("", "");
    }

    FakeDesktop desktop;
    // Built from `desktop`, so it must stay declared after it: members are constructed in
    // declaration order and destroyed in reverse.
    std::shared_ptr<SystemCapture> system =
        std::make_shared<SystemCapture>(desktop.screenCapture, NativePlatform(desktop.platform()));
    std::shared_ptr<CancellationLatch> latch = std::make_shared<CancellationLatch>();
    ProcessIdentity identity;
    WindowBounds bounds;
    std::mutex lock;
    // Grows over every `run` in a test and is not cleared between them. The tests that compare it
    // make a single run.
    std::vector<std::string> stages;
};

TEST_F(SystemCaptureTest, CapturesAPNGOfTheWindowsPixelSizeWithEveryStageInOrder) {
    CaptureResult result = run();
    // The streamed message is evaluated just when the assertion fails, so `failureOf` isn't called
    // on a good result, where it would itself add a failure.
    ASSERT_TRUE(std::holds_alternative<CapturedPNG>(result)) << failureOf(result).message();
    const CapturedPNG& png = std::get<CapturedPNG>(result);
    EXPECT_EQ(png.width, 300);
    EXPECT_EQ(png.height, 200);

    spng_ctx* decoder = spng_ctx_new(0);
    spng_set_png_buffer(decoder, png.bytes.data(), png.bytes.size());
    spng_ihdr header{};
    ASSERT_EQ(spng_get_ihdr(decoder, &header), 0);
    EXPECT_EQ(header.width, 300u);
    EXPECT_EQ(header.height, 200u);
    // RGBA8 takes four bytes a pixel, so 300 x 200 needs 240000 bytes.
    std::vector<std::uint8_t> pixels(300 * 200 * 4);
    ASSERT_EQ(spng_decode_image(decoder, pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0), 0);
    // Red comes first in RGBA8, so this is the red sample of the top left pixel. It shows that
    // picture content got through, not just a header of the right size.
    EXPECT_EQ(pixels[0], 0x80);
    spng_ctx_free(decoder);

    std::lock_guard guard(lock);
    // The whole list is compared, so a missing, repeated or reordered stage fails. Encoding has a
    // queued stage before its begin, unlike the other steps.
    EXPECT_EQ(stages, (std::vector<std::string>{"shareable-content.begin", "shareable-content.end",
                                                "capture-config.begin", "capture-config.end",
                                                "capture-image.begin", "capture-image.end",
                                                "png-encode.queued", "png-encode.begin", "png-encode.end"}));
}

// Each `arrange` changes one side of the agreement between request and desktop. The code and the
// message are both checked, since several faults share a code and differ in the message alone.
TEST_F(SystemCaptureTest, EachFaultEndsTheSequenceWithItsFailure) {
    struct Case {
        const char* name;
        std::function<void(SystemCaptureTest&)> arrange;
        std::string code;
        std::string message;
    } cases[] = {
        {"moved by one point",
         [](SystemCaptureTest& t) { t.desktop.windowServer.moveWindow(7, 11, 20, 300, 200); },
         "WINDOW_CHANGED", "Capture surface does not match the selected window point geometry"},
        {"resized", [](SystemCaptureTest& t) { t.desktop.windowServer.moveWindow(7, 10, 20, 300, 201); },
         "WINDOW_CHANGED", "Capture surface does not match the selected window point geometry"},
        {"window id reused by another process",
         [](SystemCaptureTest& t) {
             // Process 10 is still running here and window 7 has the expected bounds; the owner is
             // the sole difference. The expected answer is therefore a missing window and not a
             // stale application.
             t.desktop.processes.addProcess(11, "other", "/usr/bin/other");
             t.desktop.windowServer.removeWindow(7);
             t.desktop.windowServer.addWindow(FakeWindowServer::window(7, 11, "Other", 10, 20, 300, 200));
         },
         "WINDOW_UNAVAILABLE", "Selected window is not available for capture"},
        {"window closed", [](SystemCaptureTest& t) { t.desktop.windowServer.removeWindow(7); },
         "WINDOW_UNAVAILABLE", "Selected window is not available for capture"},
        {"pid reused by a process with a window of that id",
         [](SystemCaptureTest& t) {
             // The pid, window number and bounds all match the request again. What remains
             // different is the process start time held in `identity`, and that has to be enough
             // for STALE_APP.
             t.desktop.processes.reusePid(10, "editor", "/usr/bin/editor");
             t.desktop.windowServer.addWindow(FakeWindowServer::window(7, 10, "Doc", 10, 20, 300, 200));
         },
         "STALE_APP", "Application process changed; call getApp again"},
        {"service error with access",
         [](SystemCaptureTest& t) {
             t.desktop.screenCapture.setCaptureScript(
                 script([](auto& s) { s.contentError = "Display went away"; }));
         },
         "NATIVE_ERROR", "Display went away"},
        {"service error without access",
         [](SystemCaptureTest& t) {
             // The same kind of content error as in the case before, but with access refused. The
             // code becomes PERMISSION_DENIED while the service's own text is still passed
             // through.
             t.desktop.screenCapture.setCaptureScript(script([](auto& s) {
                 s.contentError = "Not allowed";
                 s.accessAllowed = false;
             }));
         },
         "PERMISSION_DENIED", "Not allowed"},
        {"no image and no error",
         [](SystemCaptureTest& t) {
             t.desktop.screenCapture.setCaptureScript(
                 script([](auto& s) { s.imageFailsWithoutError = true; }));
         },
         "NATIVE_ERROR", "Window capture failed without an image"},
        {"image of another size",
         [](SystemCaptureTest& t) {
             // At the default scale the 300-point window should give 300 pixels, so an image 299
             // wide is refused although the window itself has not moved.
             t.desktop.screenCapture.setCaptureScript(script([](auto& s) { s.imageWidthOverride = 299; }));
         },
         "WINDOW_CHANGED", "Capture pixel dimensions changed from the selected window geometry"},
        {"latch cancelled", [](SystemCaptureTest& t) { t.latch->cancel(); }, "NATIVE_CANCELLED",
         "Helper operation cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script and latch are renewed before `arrange`, not after it, because `arrange` may
        // replace the script or cancel the latch. A cancelled latch left over from one case would
        // decide the next.
        desktop.screenCapture.setCaptureScript({});
        latch = std::make_shared<CancellationLatch>();
        c.arrange(*this);
        NativeFailure failure = failureOf(run());
        EXPECT_EQ(failure.code(), c.code);
        EXPECT_EQ(failure.message(), c.message);
        // Restore the window and process for the next case.
        desktop.windowServer.removeWindow(7);
        // Reusing the pid gives the process another start time, so `identity` has to be read
        // again. With the old one the next case would end in STALE_APP whatever its own fault was.
        // `bounds` needs no reset, as no case changes it.
        ProcessStartTime started = desktop.processes.reusePid(10, "editor", "/usr/bin/editor");
        identity = ProcessIdentity{10, started.seconds, started.microseconds};
        desktop.windowServer.addWindow(FakeWindowServer::window(7, 10, "Doc", 10, 20, 300, 200));
    }
}

TEST_F(SystemCaptureTest, PixelSizeIsTheContentSizeTimesTheScaleRoundedUp) {
    // This script stays in force for both runs. The first gives 300 x 2 = 600 by 200 x 2 = 400.
    desktop.screenCapture.setCaptureScript(script([](auto& s) { s.pointPixelScale = 2; }));
    CaptureResult doubled = run();
    ASSERT_TRUE(std::holds_alternative<CapturedPNG>(doubled)) << failureOf(doubled).message();
    EXPECT_EQ(std::get<CapturedPNG>(doubled).width, 600);
    EXPECT_EQ(std::get<CapturedPNG>(doubled).height, 400);

    // The window and the remembered bounds change together; moving just one would end in
    // WINDOW_CHANGED before any size was worked out. The scale applies before rounding: 100.5 x 2
    // = 201, whereas rounding the points up first would give 202.
    desktop.windowServer.moveWindow(7, 10, 20, 100.5, 200);
    bounds = WindowBounds{10, 20, 100.5, 200};
    CaptureResult fractional = run();
    ASSERT_TRUE(std::holds_alternative<CapturedPNG>(fractional)) << failureOf(fractional).message();
    EXPECT_EQ(std::get<CapturedPNG>(fractional).width, 201);
}

TEST_F(SystemCaptureTest, ACancelledCaptureStopsAtItsFirstCheckWithoutTakingAnImage) {
    // The flag is set from the start, yet the content lookup still runs to its end, as the two
    // stages below show. The message also differs from that of a cancelled latch, which tells the
    // two ways of cancelling apart.
    NativeFailure failure = failureOf(run(true));
    EXPECT_EQ(failure.message(), "Capture cancelled; late frames are discarded");
    std::lock_guard guard(lock);
    EXPECT_EQ(stages, (std::vector<std::string>{"shareable-content.begin", "shareable-content.end"}));
}

// Pixels a window might show: flat areas, rows repeated further down than a deflate window reaches,
// and noise that nothing compresses.
CapturedImage windowLikeImage(std::int64_t width, std::int64_t height, int channels) {
    CapturedImage image{width, height, channels, {}};
    // A fixed seed makes the noise the same in every run, so a failure can be repeated.
    std::uint32_t noise = 12345;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width * channels; ++x) {
            // Unsigned arithmetic wraps at 32 bits by definition. The generator steps for flat
            // samples too, so noisy rows don't begin with the same values.
            noise = noise * 1103515245u + 12345u;
            // Bands of 20 rows alternate. Flat ones hold 0xF0 to 0xF2; in the others the first
            // `width` samples are noise and the rest a ramp cut to eight bits. The ramp repeats
            // after 256 rows, because 7 x 256 is a multiple of 256. With 1366 x 4 = 5464 bytes a
            // row that is about 1.4 MB back, far beyond deflate's 32 KB window.
            std::uint8_t value = y % 40 < 20 ? static_cast<std::uint8_t>(0xF0 + x % 3)
                                 : x < width ? static_cast<std::uint8_t>(noise >> 24)
                                             : static_cast<std::uint8_t>(y * 7 + x);
            image.rgba.push_back(value);
        }
    }
    return image;
}

TEST(PNGEncodingTest, ImagesRoundTripExactlyThroughAnIndependentDecoder) {
    struct Case {
        std::int64_t width, height;
        int channels;
    };
    // The sizes run from a single pixel to about 4 MB of samples and cover both channel counts,
    // with odd widths among them.
    for (const Case& c : {Case{1, 1, 3}, Case{3, 2, 4}, Case{257, 130, 3}, Case{1366, 741, 4}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.channels));
        CapturedImage image = windowLikeImage(c.width, c.height, c.channels);
        CapturedPNG png = WindowCapture::encode(image);
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        // The decoder checks every chunk's CRC and the stream's Adler-32.
        spng_ctx* decoder = spng_ctx_new(0);
        spng_set_png_buffer(decoder, png.bytes.data(), png.bytes.size());
        spng_ihdr header{};
        ASSERT_EQ(spng_get_ihdr(decoder, &header), 0);
        EXPECT_EQ(header.width, static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.height));
        EXPECT_EQ(header.bit_depth, 8);
        EXPECT_EQ(header.color_type,
                  c.channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        std::vector<std::uint8_t> pixels(image.rgba.size());
        // The output format has the same channels as the source, so the decoder converts nothing
        // and the buffers can be compared byte for byte.
        EXPECT_EQ(spng_decode_image(decoder, pixels.data(), pixels.size(),
                                    c.channels == 3 ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8, 0),
                  0);
        spng_ctx_free(decoder);
        EXPECT_TRUE(pixels == image.rgba);
    }
}

TEST(PNGEncodingTest, MalformedImagesFail) {
    // Each entry breaks one rule. The first needs 3 x 2 x 4 = 24 samples and has 5. The second has
    // exactly 3 x 2 x 2 = 12, so its channel count alone is wrong. The last two have a zero and a
    // negative side.
    const CapturedImage cases[] = {
        {3, 2, 4, std::vector<std::uint8_t>(5)},   // fewer samples than the size says
        {3, 2, 2, std::vector<std::uint8_t>(12)},  // neither RGB nor RGBA
        {0, 2, 3, {}},
        {3, -1, 3, {}},
    };
    for (const CapturedImage& image : cases) {
        EXPECT_THROW(WindowCapture::encode(image), NativeFailure);
    }
}

}  // namespace
}  // namespace vek
