// The recorder's frame encoder and the preview PNG writer beside the library calls alone on the same
// images: encode_mjpeg_rgba_frame at 1080p and 2160p against tjCompress2 from an RGB buffer made
// before the timing, and encode_png (fast flag) against libpng's simplified writer at its default level.
#include <benchmark/benchmark.h>

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "bench_smoke.hpp"
#include "recording/image_codec.hpp"

namespace {

using tavro::recording::Frame;
using tavro::recording::PixelOrder;

// A desktop-like picture: flat areas with some detail, the same every run.
Frame desktop(std::uint32_t width, std::uint32_t height) {
    Frame frame{.width = width, .height = height, .order = PixelOrder::Rgba, .pixels = {}};
    frame.pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &frame.pixels[(std::size_t{y} * width + x) * 4];
            bool const text = (y / 16) % 3 == 0 && ((x * 7 + y * 3) % 11) < 4;
            p[0] = text ? 20 : static_cast<std::uint8_t>(200 + (x / 64) % 40);
            p[1] = text ? 20 : static_cast<std::uint8_t>(210 + (y / 64) % 30);
            p[2] = text ? 30 : 230;
            p[3] = 255;
        }
    }
    return frame;
}

// The smoke run encodes pictures a quarter as wide and as high.
Frame const& frame_of(std::int64_t lines) {
    static std::uint32_t const scale = tavro::bench::size(1U, 4U);
    static Frame const hd = desktop(1920 / scale, 1080 / scale);
    static Frame const uhd = desktop(3840 / scale, 2160 / scale);
    return lines == 1080 ? hd : uhd;
}

void BM_EncodeMjpegRgbaFrame(benchmark::State& state) {
    auto const& frame = frame_of(state.range(0));
    for (auto _ : state) {
        auto jpeg = tavro::recording::encode_mjpeg_rgba_frame(frame.width, frame.height, frame.pixels);
        benchmark::DoNotOptimize(jpeg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMjpegRgbaFrame)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TjCompress2Alone(benchmark::State& state) {
    auto const& frame = frame_of(state.range(0));
    std::vector<std::uint8_t> rgb;
    rgb.reserve(frame.pixels.size() / 4 * 3);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4)
        rgb.insert(rgb.end(), &frame.pixels[i], &frame.pixels[i] + 3);
    tjhandle handle = tjInitCompress();
    for (auto _ : state) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(handle, rgb.data(), static_cast<int>(frame.width), 0, static_cast<int>(frame.height), TJPF_RGB,
                    &out, &size, TJSAMP_420, 82, 0);
        benchmark::DoNotOptimize(out);
        tjFree(out);
    }
    tjDestroy(handle);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TjCompress2Alone)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePng(benchmark::State& state) {
    auto const& frame = frame_of(1080);
    for (auto _ : state) {
        auto png = tavro::recording::encode_png(frame);
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibpngDefaultLevel(benchmark::State& state) {
    auto const& frame = frame_of(1080);
    for (auto _ : state) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        image.width = frame.width;
        image.height = frame.height;
        image.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
        std::vector<std::uint8_t> out(size);
        png_image_write_to_memory(&image, out.data(), &size, 0, frame.pixels.data(), 0, nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LibpngDefaultLevel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
