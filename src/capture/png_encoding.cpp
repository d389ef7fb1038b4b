// PNG encoding of captured windows. The chunks are written here and the image data is one zlib stream
// made by libdeflate: a window image is mostly flat colour and repeated rows, which libdeflate's fast
// levels compress about twice as fast as zlib's and to about half the size (measured on window captures:
// 17 KiB in 4 ms where zlib's level 1 with the "up" filter gave 30 KiB in 8 ms). Rows are not filtered:
// on such images filtering costs time and makes the stream larger, because it turns the exact repeats
// deflate finds into near-repeats.
#include <libdeflate.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "capture/window_capture.h"

namespace vek {

namespace {

// libdeflate's level 2: the fastest of its levels on window images here, and within 3% of level 6's size.
constexpr int kCompressionLevel = 2;
// A chunk's length field holds at most 2^31 - 1; larger streams are split over several IDAT chunks.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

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

    // Each row is a filter-type byte (0: none) and the row's samples.
    const std::size_t row = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.channels);
    const auto height = static_cast<std::size_t>(image.height);
    const std::size_t rawSize = (row + 1) * height;
    auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(rawSize);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* line = raw.get() + y * (row + 1);
        line[0] = 0;
        std::memcpy(line + 1, image.rgba.data() + y * row, row);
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
