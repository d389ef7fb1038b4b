// PNG encoding of captured windows. The chunks are written here and the image data is one zlib stream
// made by libdeflate, whose fast levels compress window images (flat colour, repeated rows) about twice
// as fast as zlib's and to about two thirds of the size: a 1280x766 fixture window takes 19 KiB in 5 ms
// where zlib's level 1 gave 30 KiB in 8 ms.
//
// Every row but the first is "up"-filtered (the difference to the row above). On flat window contents
// that costs 1.1 times the size of unfiltered rows, but gradients and pictures stay within 1.3 times
// what the usual tools write (unfiltered rows: 6 times), and deflate runs faster over the many zeros;
// trying every filter per row, as libpng does, took longer than the compression itself.
#include <libdeflate.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "capture/window_capture.h"

namespace vek {

namespace {

// libdeflate's level 2: the fastest of its levels on window images here; level 6 saves 4% of their size
// (a fifth on gradients) in more than twice the time.
constexpr int kCompressionLevel = 2;
// A chunk's length field holds at most 2^31 - 1; larger streams are split over several IDAT chunks.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// Eight byte-wise differences a - b (mod 256) at once: the high bit of each byte is set in the minuend
// and cleared in the subtrahend so that no byte borrows from its neighbour, then put right.
std::uint64_t subtractBytes(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t high = 0x8080808080808080ull;
    return ((a | high) - (b & ~high)) ^ ((a ^ ~b) & high);
}

// out[i] = row[i] - above[i] for `size` bytes.
void filterUp(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, row + i, 8);
        std::memcpy(&b, above + i, 8);
        const std::uint64_t difference = subtractBytes(a, b);
        std::memcpy(out + i, &difference, 8);
    }
    for (; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
    }
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Length, type, data and the CRC of type and data.
void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
              std::size_t size) {
    put32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

}  // namespace

CapturedPNG WindowCapture::encode(const CapturedImage& image) {
    const bool rgb = image.channels == 3;
    if ((!rgb && image.channels != 4) || image.width <= 0 || image.height <= 0 || image.width > 0x7fffffff ||
        image.height > 0x7fffffff ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                 static_cast<std::size_t>(image.channels)) {
        throw NativeFailure::pngEncodingFailed();
    }
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(kCompressionLevel));
    if (!compressor) {
        throw NativeFailure::pngEncoderUnavailable();
    }

    // Each row is a filter-type byte and the filtered samples: the first row as it is (0), the others
    // "up" (2).
    const std::size_t row = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.channels);
    const auto height = static_cast<std::size_t>(image.height);
    const std::size_t rawSize = (row + 1) * height;
    auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(rawSize);
    const std::uint8_t* pixels = image.rgba.data();
    raw[0] = 0;
    std::memcpy(raw.get() + 1, pixels, row);
    for (std::size_t y = 1; y < height; ++y) {
        std::uint8_t* line = raw.get() + y * (row + 1);
        line[0] = 2;
        filterUp(pixels + y * row, pixels + (y - 1) * row, line + 1, row);
    }
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rawSize);
    auto stream = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t streamSize =
        libdeflate_zlib_compress(compressor.get(), raw.get(), rawSize, stream.get(), bound);
    raw.reset();
    if (streamSize == 0) {
        throw NativeFailure::pngEncodingFailed();
    }

    std::vector<std::uint8_t> png;
    png.reserve(streamSize + streamSize / kMaxChunk * 12 + 64);
    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.insert(png.end(), kSignature.begin(), kSignature.end());
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(image.width));
    put32(header, static_cast<std::uint32_t>(image.height));
    // 8 bits per sample; colour type 2 (RGB) or 6 (RGBA); deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, static_cast<std::uint8_t>(rgb ? 2 : 6), 0, 0, 0});
    putChunk(png, "IHDR", header.data(), header.size());
    for (std::size_t offset = 0; offset < streamSize; offset += kMaxChunk) {
        putChunk(png, "IDAT", stream.get() + offset, std::min(kMaxChunk, streamSize - offset));
    }
    putChunk(png, "IEND", nullptr, 0);
    return CapturedPNG{std::move(png), image.width, image.height};
}

}  // namespace vek
