// screenshot through the product, as a controlling program sees it: build/vek-native over JSON Lines
// captures the fixture application's main window; the PNG has the window's outer size and shows the
// fixture's swatch colour where the fixture says it painted it, also while another window covers it; a
// window that keeps moving is refused rather than captured; the stage records go to the client's
// standard error, never to its standard output.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spng.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/fixture_app.h"
#include "e2e/stdio_client.h"
#include "e2e/wait_for.h"
#include "e2e/x11_oracle.h"

namespace vek::e2e {
namespace {

using Json = nlohmann::json;

// Pixels are stored row by row without gaps, four bytes each in the order red, green, blue, alpha,
// so rgba holds width * height * 4 bytes once decodePNG has filled it.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    // Coordinates count from the image's top left corner and are not checked: x must lie in
    // 0..width-1 and y in 0..height-1. With a width of 420, the pixel (10, 2) starts at byte (2 *
    // 420 + 10) * 4 = 3400. Alpha is left out of the answer.
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* pixel =
            &rgba[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
        return {pixel[0], pixel[1], pixel[2]};
    }
};

// Gives no image when either the base64 text or the PNG inside it cannot be decoded, so callers
// assert on the result before they read pixels.
std::optional<Image> decodePNG(const std::string& base64) {
    // Four base64 characters become three bytes; the extra three cover the remainder that the
    // division drops.
    std::vector<std::uint8_t> bytes(base64.size() / 4 * 3 + 3);
    int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                 static_cast<int>(base64.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as bytes.
    std::size_t padding = base64.size() >= 2 ? (base64.end()[-1] == '=') + (base64.end()[-2] == '=') : 0;
    // For example, eight characters ending in "==" give a length of 6 and a padding of 2, which
    // leaves 4 real bytes.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    spng_ctx* decoder = spng_ctx_new(0);
    // The decoder reads from this buffer without copying it, so bytes must stay alive and
    // unchanged until the decoder is freed.
    spng_set_png_buffer(decoder, bytes.data(), bytes.size());
    spng_ihdr header{};
    std::optional<Image> image;
    std::size_t size = 0;
    // Both calls answer 0 on success. The output size has to be known before the pixel buffer can
    // be allocated.
    if (spng_get_ihdr(decoder, &header) == 0 &&
        spng_decoded_image_size(decoder, SPNG_FMT_RGBA8, &size) == 0) {
        Image decoded{header.width, header.height, std::vector<std::uint8_t>(size)};
        // The result is set only after the whole image decoded, so a damaged PNG yields nothing
        // rather than half-filled pixels.
        if (spng_decode_image(decoder, decoded.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0) {
            image = std::move(decoded);
        }
    }
    spng_ctx_free(decoder);
    return image;
}

// The geometry is in X notation, WIDTHxHEIGHT+X+Y: "420x360+40+50" asks for a 420 by 360 window at
// (40, 50).
FixtureOptions placed(const std::string& geometry) {
    FixtureOptions options;
    options.geometry = geometry;
    options.secondWindow = false;
    return options;
}

// The swatch's centre on the screen, from the fixture's own report of where it painted it.
std::pair<int, int> swatchCentre(FixtureApp& app) {
    // An event without an "event" key compares as an empty string and is passed over. Waiting here
    // also keeps a test from capturing the window before the swatch is on it.
    auto painted =
        app.waitForEvent([](const FixtureApp::Event& event) { return event.value("event", "") == "painted"; },
                         Milliseconds(15000));
    if (!painted) {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the test goes on with (0, 0).
        ADD_FAILURE() << "the fixture never painted its swatch";
        return {0, 0};
    }
    return {(*painted)["x"].get<int>() + (*painted)["width"].get<int>() / 2,
            (*painted)["y"].get<int>() + (*painted)["height"].get<int>() / 2};
}

class ScreenshotTest : public ::testing::Test {
protected:
    // Selects the application by its process id, written as decimal text. An error reply fails the
    // expectation and yields a null handle, as does no reply at all.
    Json handleOf(StdioClient& client, const FixtureApp& app) {
        auto selected = client.request("getApp", {{"selector", std::to_string(app.pid())}});
        EXPECT_TRUE(selected && selected->contains("result")) << (selected ? selected->dump() : "no reply");
        return selected ? (*selected)["result"]["appHandle"] : Json();
    }
    // Returns the whole reply, so a test can look at either "result" or "error". A missing reply
    // becomes null JSON, which contains neither key.
    static Json screenshot(StdioClient& client, const Json& handle, std::uint32_t window) {
        auto reply = client.request("screenshot", {{"appHandle", handle}, {"windowId", window}});
        return reply ? *reply : Json();
    }
};

// In the same red, green, blue order as Image::at, so the two compare directly. The comparison
// allows no tolerance, which works because PNG is lossless.
constexpr std::array<int, 3> kSwatch = {0xD0, 0x20, 0x70};

TEST_F(ScreenshotTest, PNGHasTheWindowsOuterSizeAndTheSwatchWhereTheFixturePaintedIt) {
    FixtureApp app(placed("420x360+40+50"));
    auto [swatchX, swatchY] = swatchCentre(app);
    StdioClient client;
    Json handle = handleOf(client, app);

    Json reply = screenshot(client, handle, app.mainWindow());
    ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 400);
    const Json& result = reply["result"];
    auto facts = xWindowFacts(app.mainWindow());
    ASSERT_TRUE(facts);
    // The object is compared as a whole, so a missing or additional key fails as well as a wrong
    // number.
    EXPECT_EQ(result["bounds"], Json({{"x", facts->outerX()},
                                      {"y", facts->outerY()},
                                      {"width", facts->outerWidth()},
                                      {"height", facts->outerHeight()}}));
    EXPECT_EQ(result["mimeType"], "image/png");
    EXPECT_EQ(result["coordinateSpace"], "window-points");
    EXPECT_EQ(result["windowId"], app.mainWindow());
    // Pixel size and bounds must both equal the outer size, meaning one image pixel for each unit
    // of the window's bounds.
    EXPECT_EQ(result["pixelWidth"], facts->outerWidth());
    EXPECT_EQ(result["pixelHeight"], facts->outerHeight());

    auto image = decodePNG(result["data"].get<std::string>());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(facts->outerWidth()));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(facts->outerHeight()));
    // The swatch centre is in screen coordinates; subtracting the outer origin gives image
    // coordinates. With the origin at (40, 50), a centre of (140, 130) is read at pixel (100, 80).
    EXPECT_EQ(image->at(swatchX - facts->outerX(), swatchY - facts->outerY()), kSwatch);
}

TEST_F(ScreenshotTest, ACoveredWindowCapturesItsOwnPixels) {
    FixtureApp app(placed("420x360+40+50"));
    auto [swatchX, swatchY] = swatchCentre(app);
    StdioClient client;
    Json handle = handleOf(client, app);
    // Another application's window mapped later, on top, over the whole swatch.
    FixtureApp cover(placed("240x200+" + std::to_string(std::max(0, swatchX - 100)) + "+" +
                            std::to_string(std::max(0, swatchY - 100))));
    // The cover is requested 100 pixels left of and above the swatch centre, but not below 0, and
    // is 240 by 200, so it reaches past the centre on each side. Only its top left corner is
    // checked here; its size is taken from the request.
    ASSERT_TRUE(waitFor(
        [&] {
            auto facts = xWindowFacts(cover.mainWindow());
            return facts && facts->outerX() <= swatchX && facts->outerY() <= swatchY;
        },
        Milliseconds(15000)));

    Json reply = screenshot(client, handle, app.mainWindow());
    ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 400);
    auto facts = xWindowFacts(app.mainWindow());
    auto image = decodePNG(reply["result"]["data"].get<std::string>());
    ASSERT_TRUE(image && facts);
    EXPECT_EQ(image->at(swatchX - facts->outerX(), swatchY - facts->outerY()), kSwatch);
}

TEST_F(ScreenshotTest, AWindowThatKeepsMovingIsRefusedAsChangedAndCoordinatesNeedNoGetState) {
    FixtureApp app(placed("420x360+40+50"));
    auto [swatchX, swatchY] = swatchCentre(app);
    StdioClient client;
    Json handle = handleOf(client, app);

    // A screenshot records the window's bounds: a coordinate action needs no getState after it.
    Json first = screenshot(client, handle, app.mainWindow());
    ASSERT_TRUE(first.contains("result")) << first.dump().substr(0, 400);
    // On the swatch, which does nothing when clicked.
    const Json& bounds = first["result"]["bounds"];
    // Click coordinates are relative to the window, so they are computed from the bounds the
    // screenshot just reported.
    auto click = client.request("click", {{"appHandle", handle},
                                          {"windowId", app.mainWindow()},
                                          {"x", swatchX - bounds["x"].get<int>()},
                                          {"y", swatchY - bounds["y"].get<int>()}});
    ASSERT_TRUE(click);
    // Other click errors are tolerated: this step only proves that the bounds from the screenshot
    // were accepted as current.
    if (click->contains("error")) {
        EXPECT_NE((*click)["error"]["code"], "STALE_SNAPSHOT") << click->dump();
        EXPECT_NE((*click)["error"]["code"], "WINDOW_CHANGED") << click->dump();
    }

    std::string id = std::to_string(app.mainWindow());
    ChildOptions options;
    options.arguments = {
        "sh", "-c",
        "while :; do xdotool windowmove " + id + " 60 70; xdotool windowmove " + id + " 90 70; done"};
    options.pipeStdin = false;
    // Started only after the first screenshot and the click, which need a still window. The loop
    // then switches x between 60 and 90 without a pause.
    ChildProcess mover(options);
    bool changed = false;
    // A capture can fall between two moves and succeed, so one attempt proves nothing; the loop
    // ends at the first refusal.
    for (int attempt = 0; attempt < 200 && !changed; ++attempt) {
        Json reply = screenshot(client, handle, app.mainWindow());
        ASSERT_TRUE(reply.contains("result") || reply.contains("error")) << "no reply";
        if (reply.contains("error")) {
            EXPECT_EQ(reply["error"]["code"], "WINDOW_CHANGED") << reply.dump();
            // Set for whatever error came back; the expectation above is what rejects a wrong
            // code.
            changed = true;
        }
    }
    EXPECT_TRUE(changed) << "200 captures of a moving window all succeeded";
}

TEST_F(ScreenshotTest, StageRecordsGoToStandardErrorInOrderAndNeverToStandardOutput) {
    FixtureApp app(placed("420x360+40+50"));
    StdioClient client({}, /*captureStderr=*/true);
    Json handle = handleOf(client, app);
    Json reply = screenshot(client, handle, app.mainWindow());
    ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 400);
    // The last stages are about writing the response, so the client is ended before its standard
    // error is read; otherwise those records could be missing.
    auto status = client.finish();
    EXPECT_EQ(status, 0);
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(client.unmatched().empty()) << client.unmatched().front();

    std::vector<std::string> stages;
    std::istringstream lines(client.process().capturedStderr());
    std::string line;
    const std::string prefix = "[vek-screenshot] ";
    while (std::getline(lines, line)) {
        // Matches the prefix only at the start of a line; other diagnostics on standard error are
        // ignored.
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        Json record = Json::parse(line.substr(prefix.size()));
        EXPECT_FALSE(record.contains("type"));
        // Ties each record to this screenshot call, so one carrying the id of the earlier getApp
        // request would fail.
        EXPECT_EQ(record["requestId"], reply["id"]);
        stages.push_back(record["stage"]);
    }
    const std::vector<std::string> expected = {"helper.received",
                                               "worker.begin",
                                               "screen-permission.begin",
                                               "screen-permission.end",
                                               "geometry.before.begin",
                                               "geometry.before.end",
                                               "worker.end",
                                               "shareable-content.begin",
                                               "shareable-content.end",
                                               "capture-config.begin",
                                               "capture-config.end",
                                               "capture-image.begin",
                                               "capture-image.end",
                                               "png-encode.queued",
                                               "png-encode.begin",
                                               "png-encode.end",
                                               "postflight.begin",
                                               "geometry.after.begin",
                                               "geometry.after.end",
                                               "base64.begin",
                                               "base64.end",
                                               "postflight.end",
                                               "response.encode.begin",
                                               "response.encode.end",
                                               "response.write.begin",
                                               "response.write.end"};
    // Every documented stage, in order (window reads and the capture route come in between).
    std::size_t next = 0;
    // Looks for expected as a subsequence: next moves on only at a match, and stages in between
    // are skipped. If two expected stages arrive swapped, next stops at the later one and the test
    // fails.
    for (const std::string& stage : stages) {
        if (next < expected.size() && stage == expected[next]) {
            ++next;
        }
    }
    // A stop at 5, for instance, reports geometry.before.end as the first stage not found in its
    // place.
    EXPECT_EQ(next, expected.size()) << "missing from " << next << ": "
                                     << expected[std::min(next, expected.size() - 1)];
    // Checked apart from the ordered list, so its position is free, but the test fails if the
    // capture took another route.
    EXPECT_NE(std::find(stages.begin(), stages.end(), "capture-image.via-composite-shm"), stages.end());
}

}  // namespace
}  // namespace vek::e2e
