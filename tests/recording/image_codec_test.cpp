// JPEG frames and PNG stills: the fused pixel-order paths give the RGB path's exact bytes.
#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "recording/image_codec.hpp"
#include "recording_test_support.hpp"

namespace tavro::recording {
namespace {

// A pattern with every channel varying, so a swapped channel or a shifted row shows.
Frame pattern(std::uint32_t width, std::uint32_t height) {
    // Each pixel takes four bytes, rows packed with no padding, so pixel (x, y) starts at byte (y
    // * width + x) * 4.
    Frame frame{.width = width, .height = height, .order = PixelOrder::Rgba, .pixels = {}};
    frame.pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &frame.pixels[(std::size_t{y} * width + x) * 4];
            // The casts keep the low eight bits, so the ramps wrap on wider frames: x = 37 gives
            // 259, stored as 3.
            p[0] = static_cast<std::uint8_t>(x * 7);
            p[1] = static_cast<std::uint8_t>(y * 5);
            p[2] = static_cast<std::uint8_t>((x + y) * 3);
            p[3] = static_cast<std::uint8_t>(x ^ y);  // alpha must not matter
        }
    }
    return frame;
}

// The plain path: alpha dropped into an RGB buffer, then TurboJPEG from RGB at quality 82.
std::vector<std::uint8_t> rgb_path(Frame const& frame) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4)
        rgb.insert(rgb.end(), frame.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                   frame.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 tells TurboJPEG the rows are tightly packed. With out null and size 0 the
    // library allocates the output itself, so it has to go back through tjFree once the bytes are
    // copied. Subsampling and quality must equal the encoder's, or the byte comparisons fail.
    EXPECT_EQ(tjCompress2(handle, rgb.data(), static_cast<int>(frame.width), 0, static_cast<int>(frame.height),
                          TJPF_RGB, &out, &size, TJSAMP_420, 82, 0),
              0);
    std::vector<std::uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

TEST(MjpegEncoding, RgbaAndBgrxInputGiveTheRgbPathsBytes) {
    // With 4:2:0 a JPEG block unit is 16x16 pixels. 64x48 fills whole units, 33x17 runs one pixel
    // past a unit both ways, and 1x1 is nearly all edge padding.
    for (auto [w, h] : {std::pair{64u, 48u}, std::pair{33u, 17u}, std::pair{1u, 1u}}) {
        Frame const frame = pattern(w, h);
        auto const expected = rgb_path(frame);
        auto const rgba = encode_mjpeg_rgba_frame(w, h, frame.pixels);
        ASSERT_TRUE(rgba) << rgba.error().message;
        EXPECT_EQ(*rgba, expected) << w << "x" << h;
        Frame bgrx = frame;
        for (std::size_t i = 0; i < bgrx.pixels.size(); i += 4) {
            std::swap(bgrx.pixels[i], bgrx.pixels[i + 2]);
            // The fourth byte gets a constant unlike the pattern's alpha, so an encoder that let
            // it reach the colours would miss the expected bytes.
            bgrx.pixels[i + 3] = 0x5a;
        }
        bgrx.order = PixelOrder::Bgrx;
        auto const from_x = encode_mjpeg_frame(bgrx);
        ASSERT_TRUE(from_x);
        EXPECT_EQ(*from_x, expected) << w << "x" << h;
        // FF D8 is the marker that opens a JPEG stream, so two equally empty or broken results
        // can't pass as a match.
        EXPECT_EQ(expected[0], 0xff);
        EXPECT_EQ(expected[1], 0xd8);
    }
}

// The thread keeps its output buffer from frame to frame: each frame still gives its own bytes,
// whether the one before it was larger or smaller.
TEST(MjpegEncoding, EachFrameGivesItsOwnBytesWhateverCameBefore) {
    // The sizes grow, shrink, grow, shrink and grow again, so leftover bytes or a stale length
    // from the previous frame would show.
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{64u, 48u}, std::pair{33u, 17u}, std::pair{160u, 120u},
                        std::pair{2u, 2u}, std::pair{160u, 120u}}) {
        Frame const frame = pattern(w, h);
        auto const jpeg = encode_mjpeg_rgba_frame(w, h, frame.pixels);
        ASSERT_TRUE(jpeg) << jpeg.error().message;
        EXPECT_EQ(*jpeg, rgb_path(frame)) << w << "x" << h;
    }
}

TEST(MjpegEncoding, RefusesSizesThatDoNotMatchTheBuffer) {
    std::vector<std::uint8_t> const four(4);
    // The byte count for these dimensions is about 2^66 and does not fit 64 bits, so this must be
    // refused as too large, not compared after wrapping.
    EXPECT_EQ(encode_mjpeg_rgba_frame(0xffffffffu, 0xffffffffu, four).error().message,
              "MJPEG frame dimensions are too large.");
    // Two pixels need eight bytes and the buffer has four.
    EXPECT_EQ(encode_mjpeg_rgba_frame(2, 1, four).error().message,
              "MJPEG frame buffer length does not match its dimensions.");
    // Zero dimensions agree with an empty buffer, so the error is the encoding one. Only its
    // prefix is compared.
    auto const empty = encode_mjpeg_rgba_frame(0, 0, {});
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with("Failed to encode MJPEG frame: ")) << empty.error().message;
}

TEST(PngWriting, ReadsBackAsTheSameRgbaPixels) {
    Frame const frame = pattern(40, 30);
    Frame bgrx = frame;
    // The fourth byte keeps x ^ y here, which lets the alpha check below show that it is replaced.
    for (std::size_t i = 0; i < bgrx.pixels.size(); i += 4)
        std::swap(bgrx.pixels[i], bgrx.pixels[i + 2]);
    bgrx.order = PixelOrder::Bgrx;
    // The casts give both pointers one type, since frame is const and bgrx is not, and the braced
    // list needs a single element type.
    for (Frame const* source : {static_cast<Frame const*>(&frame), static_cast<Frame const*>(&bgrx)}) {
        auto const png = encode_png(*source);
        ASSERT_TRUE(png) << png.error().message;
        png_image image;
        // libpng's simplified API wants the struct zeroed and its version set before the first
        // call.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_memory(&image, png->data(), png->size()), 0);
        EXPECT_EQ(image.width, 40u);
        EXPECT_EQ(image.height, 30u);
        // The output format is chosen after begin_read, which fills in the file's own, and before
        // PNG_IMAGE_SIZE, which depends on it: 40 * 30 * 4 = 4800 bytes.
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            ASSERT_EQ(pixels[i], frame.pixels[i]) << i;
            ASSERT_EQ(pixels[i + 1], frame.pixels[i + 1]) << i;
            ASSERT_EQ(pixels[i + 2], frame.pixels[i + 2]) << i;
            // An Rgba source keeps its alpha, while a Bgrx source comes back opaque.
            ASSERT_EQ(pixels[i + 3], source == &frame ? frame.pixels[i + 3] : 0xff) << i;
        }
    }
}

}  // namespace
}  // namespace tavro::recording
