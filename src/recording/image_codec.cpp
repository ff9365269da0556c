#include "recording/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace tavro::recording {
namespace {

struct TjHandle {
    tjhandle handle = tjInitCompress();
    ~TjHandle() {
        if (handle != nullptr) tjDestroy(handle);
    }
};

struct TjFree {
    void operator()(unsigned char* bytes) const { tjFree(bytes); }
};

struct JpegBuffer {
    std::unique_ptr<unsigned char, TjFree> bytes;
    unsigned long capacity = 0;
};

// One compressor per thread: a recorder thread encodes all its frames with the same one.
tjhandle thread_compressor() {
    thread_local TjHandle compressor;
    return compressor.handle;
}

Result<std::uint64_t> checked_bytes(std::uint32_t width, std::uint32_t height, std::size_t length) {
    std::uint64_t const pixels = std::uint64_t{width} * height;
    if (pixels > std::numeric_limits<std::uint64_t>::max() / 4)
        return fail("MJPEG frame dimensions are too large.", ErrorKind::InvalidInput);
    if (length != pixels * 4)
        return fail("MJPEG frame buffer length does not match its dimensions.", ErrorKind::InvalidInput);
    return pixels * 4;
}

Result<std::vector<std::uint8_t>> compress(std::uint32_t width, std::uint32_t height, std::uint8_t const* pixels,
                                           int format) {
    tjhandle handle = thread_compressor();
    if (handle == nullptr)
        return fail(fmt::format("Failed to encode MJPEG frame: {}", tjGetErrorStr2(nullptr)), ErrorKind::Internal);
    if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return fail("Failed to encode MJPEG frame: image too large", ErrorKind::InvalidInput);
    unsigned long const bound = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1) || bound > static_cast<unsigned long>(std::numeric_limits<int>::max()))
        return fail("Failed to encode MJPEG frame: image too large or empty", ErrorKind::InvalidInput);
    // The compressor writes into a buffer of the most a frame can take, kept by the thread and
    // reused: left to itself it starts small and doubles, each growth a fresh allocation and a copy,
    // fresh pages faulted in on every frame. Only the pages a frame writes become resident.
    thread_local JpegBuffer buffer;
    if (buffer.capacity < bound) {
        buffer.bytes.reset(tjAlloc(static_cast<int>(bound)));
        buffer.capacity = buffer.bytes == nullptr ? 0 : bound;
        if (buffer.bytes == nullptr) return fail("Failed to encode MJPEG frame: out of memory", ErrorKind::Internal);
    }
    unsigned char* out = buffer.bytes.get();
    unsigned long size = buffer.capacity;
    int const status = tjCompress2(handle, pixels, static_cast<int>(width), 0, static_cast<int>(height), format, &out,
                                   &size, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
    if (status != 0)
        return fail(fmt::format("Failed to encode MJPEG frame: {}", tjGetErrorStr2(handle)), ErrorKind::Internal);
    return std::vector<std::uint8_t>(out, out + size);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_mjpeg_rgba_frame(std::uint32_t width, std::uint32_t height,
                                                          std::span<std::uint8_t const> rgba) {
    TRY(checked_bytes(width, height, rgba.size()));
    // RGBX reads bytes 0, 1 and 2 of every 4 and skips the fourth: the samples of the RGB buffer
    // the alpha-dropping copy would make, without the copy.
    return compress(width, height, rgba.data(), TJPF_RGBX);
}

Result<std::vector<std::uint8_t>> encode_mjpeg_frame(Frame const& frame) {
    TRY(checked_bytes(frame.width, frame.height, frame.pixels.size()));
    return compress(frame.width, frame.height, frame.pixels.data(),
                    frame.order == PixelOrder::Rgba ? TJPF_RGBX : TJPF_BGRX);
}

Result<std::vector<std::uint8_t>> encode_png(Frame const& frame) {
    if (std::uint64_t{frame.width} * frame.height * 4 != frame.pixels.size())
        return fail("PNG image buffer length does not match its dimensions.", ErrorKind::InvalidInput);
    if (frame.width == 0 || frame.height == 0 || frame.width > 0x7fff'ffffu || frame.height > 0x7fff'ffffu)
        return fail("PNG image dimensions are out of range.", ErrorKind::InvalidInput);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = frame.width;
    image.height = frame.height;
    image.format = PNG_FORMAT_RGBA;
    // Keyframes are written inside a command: speed over size.
    image.flags = PNG_IMAGE_FLAG_FAST;
    Frame const* source = &frame;
    Frame converted;
    if (frame.order == PixelOrder::Bgrx) {
        converted = to_rgba(frame);
        source = &converted;
    }
    // Room for the worst case, so the image is compressed once.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::vector<std::uint8_t> bytes(size);
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, source->pixels.data(), 0, nullptr) == 0) {
        std::string message = image.message;
        png_image_free(&image);
        return fail(fmt::format("Failed to encode PNG: {}", message), ErrorKind::Internal);
    }
    bytes.resize(size);
    return bytes;
}

Result<void> write_png(std::filesystem::path const& path, Frame const& frame) {
    auto const bytes = TRY(encode_png(frame));
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno), ErrorKind::Io);
    bool const written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int const write_error = errno;
    bool const closed = std::fclose(file) == 0;
    int const close_error = errno;
    if (!written) return fail(fmt::format("{} (os error {})", std::strerror(write_error), write_error), ErrorKind::Io);
    if (!closed) return fail(fmt::format("{} (os error {})", std::strerror(close_error), close_error), ErrorKind::Io);
    return {};
}

}  // namespace tavro::recording
