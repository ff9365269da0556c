// The video container byte for byte: the header fields, frame chunks, padding and the index.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <variant>

#include "recording/avi_writer.hpp"
#include "recording/image_codec.hpp"
#include "recording_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::recording {
namespace {

using test::code_at;
using test::read_bytes;
using test::u16_at;
using test::u32_at;

// Checks the bytes MjpegAviWriter produces and the limits it keeps. The fixture tests write real
// files into a temporary folder and read fields back at fixed offsets: a 224-byte header, then
// frame chunks padded to even length, then the index. Limits near 4 GiB are tested through
// create_on with a file object that only counts positions, and offsets beyond 2 GiB with a sparse
// file on disk. In both, the writer runs its normal sequence of create, write_frame and finish.
class AviWriter : public testing::Test {
protected:
    std::filesystem::path file(char const* name) const { return home.root() / name; }
    tavro::test::TempAppData home;
};

// The bytes are not a real JPEG. The writer stores a frame as given, so only length and fill
// matter, and tests that have a decoder read the file encode a real picture instead.
std::vector<std::uint8_t> jpeg_of(std::size_t size, std::uint8_t fill = 0xab) {
    return std::vector<std::uint8_t>(size, fill);
}

// 1258 is 224 for the header, 8 + 1001 + 1 for the chunk with its pad byte, and 8 + 16 for the
// index head and one entry.
TEST_F(AviWriter, OneFrameOf1001BytesIsThe1258ByteFileOfTheFormat) {
    auto const path = file("one.avi");
    auto writer = MjpegAviWriter::create(path, 1920, 1080);
    ASSERT_TRUE(writer) << writer.error().message;
    // These are the offsets the finish needs to go back to, since sizes and counts are unknown
    // when the header is written.
    auto const positions = writer->positions();
    EXPECT_EQ(positions.riff_size, 4u);
    EXPECT_EQ(positions.total_frames, 48u);
    EXPECT_EQ(positions.stream_length, 140u);
    EXPECT_EQ(positions.movi_size, 216u);
    EXPECT_EQ(positions.movi_data_start, 224u);
    ASSERT_TRUE(writer->write_frame(jpeg_of(1001)));
    ASSERT_TRUE(writer->finish(1));

    auto const b = read_bytes(path);
    // Stops the test on a wrong length, because the checks below read at offsets up to the last
    // four bytes.
    ASSERT_EQ(b.size(), 1258u);
    struct Field {
        std::size_t at;
        std::uint32_t value;
    };
    // The sizes follow from the layout: 1250 at 4 is the file less 8, and 1014 at 216 is the 4
    // bytes of "movi" plus the 1010 of the padded chunk. The frame time of 125000 microseconds at
    // 32 has to agree with the rate of 8 over 1 at 132 and 128.
    for (auto [at, value] : std::initializer_list<Field>{{4, 1250},    {16, 192},   {28, 56},
                                                         {32, 125000}, {36, 0},     {40, 0},
                                                         {44, 0x10},   {48, 1},     {52, 0},
                                                         {56, 1},      {60, 0},     {64, 1920},
                                                         {68, 1080},   {72, 0},     {76, 0},
                                                         {80, 0},      {84, 0},     {92, 116},
                                                         {104, 56},    {116, 0},    {124, 0},
                                                         {128, 1},     {132, 8},    {136, 0},
                                                         {140, 1},     {144, 0},    {148, 0xffffffffu},
                                                         {152, 0},     {168, 40},   {172, 40},
                                                         {176, 1920},  {180, 1080}, {192, 1920u * 1080u * 3},
                                                         {196, 0},     {200, 0},    {204, 0},
                                                         {208, 0},     {216, 1014}})
        EXPECT_EQ(u32_at(b, at), value) << "at " << at;
    // The index starts at 1234, which is 224 + 1010. Without the pad byte it would start at the
    // odd offset 1233.
    for (auto [at, code] : std::initializer_list<std::pair<std::size_t, char const*>>{{0, "RIFF"},
                                                                                      {8, "AVI "},
                                                                                      {12, "LIST"},
                                                                                      {20, "hdrl"},
                                                                                      {24, "avih"},
                                                                                      {88, "LIST"},
                                                                                      {96, "strl"},
                                                                                      {100, "strh"},
                                                                                      {108, "vids"},
                                                                                      {112, "MJPG"},
                                                                                      {164, "strf"},
                                                                                      {188, "MJPG"},
                                                                                      {212, "LIST"},
                                                                                      {220, "movi"},
                                                                                      {224, "00dc"},
                                                                                      {1234, "idx1"},
                                                                                      {1242, "00dc"}})
        EXPECT_EQ(code_at(b, at), code) << "at " << at;
    EXPECT_EQ(u16_at(b, 120), 0);
    EXPECT_EQ(u16_at(b, 122), 0);
    EXPECT_EQ(u16_at(b, 156), 0);
    EXPECT_EQ(u16_at(b, 158), 0);
    // Right and bottom of the frame rectangle are 16-bit fields, unlike the 32-bit width and
    // height at 64 and 68.
    EXPECT_EQ(u16_at(b, 160), 1920);
    EXPECT_EQ(u16_at(b, 162), 1080);
    EXPECT_EQ(u16_at(b, 184), 1);
    EXPECT_EQ(u16_at(b, 186), 24);
    // The chunk size is the frame's own 1001 bytes. A reader has to skip the pad because the size
    // is odd.
    EXPECT_EQ(u32_at(b, 228), 1001u);
    EXPECT_EQ(b[232], 0xab);
    EXPECT_EQ(b[232 + 1000], 0xab);
    EXPECT_EQ(b[233 + 1000], 0) << "the padding byte";
    EXPECT_EQ(u32_at(b, 1238), 16u);
    // 0x10 is the key frame flag: a JPEG frame can be decoded without its neighbours.
    EXPECT_EQ(u32_at(b, 1246), 0x10u);
    EXPECT_EQ(u32_at(b, 1250), 0u) << "offsets count from the byte after movi";
    EXPECT_EQ(u32_at(b, 1254), 1001u) << "the size leaves the padding out";
}

TEST_F(AviWriter, OffsetsStepByChunkAndPaddingAndEvenFramesHaveNoPad) {
    auto const path = file("many.avi");
    auto writer = MjpegAviWriter::create(path, 64, 48);
    ASSERT_TRUE(writer);
    std::vector<std::size_t> const sizes{10, 7, 1, 2};
    for (auto size : sizes)
        ASSERT_TRUE(writer->write_frame(jpeg_of(size)));
    ASSERT_TRUE(writer->finish(4));
    auto const b = read_bytes(path);
    // 224 + (8+10) + (8+7+1) + (8+1+1) + (8+2) = 278, then the index of 8 + 4 * 16.
    ASSERT_EQ(b.size(), 278u + 8 + 64);
    // The first frame has 10 bytes, so its chunk takes 18 and the next code stands at 242 with no
    // pad between.
    EXPECT_EQ(code_at(b, 224 + 18), "00dc") << "an even frame is followed directly by the next chunk";
    std::uint32_t expected = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // An index entry has 16 bytes, with the chunk offset at 8 and the frame size at 12. The
        // expected offsets are 0, 18, 34 and 44, counted from byte 224.
        EXPECT_EQ(u32_at(b, 278 + 8 + 16 * i + 8), expected) << i;
        EXPECT_EQ(u32_at(b, 278 + 8 + 16 * i + 12), sizes[i]) << i;
        // Repeats the writer's step: 8 bytes of chunk head, the frame, and one byte more if its
        // size is odd.
        expected += static_cast<std::uint32_t>(8 + sizes[i] + sizes[i] % 2);
    }
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    // 58 is the 4 bytes of "movi" plus the 54 bytes of the four chunks. The index is not part of
    // this list.
    EXPECT_EQ(u32_at(b, 216), 278u - 220);
    EXPECT_EQ(u32_at(b, 48), 4u);
    EXPECT_EQ(u32_at(b, 140), 4u);
}

TEST_F(AviWriter, ClampsTheFrameRectangleAndSaturatesTheImageSize) {
    struct Case {
        std::uint32_t width, height;
        std::uint16_t right, bottom;
        std::uint32_t image_size;
    };
    // The rectangle stops at 32767, the largest signed 16-bit value. The image size is width times
    // height times 3: 32767 by 32768 still fits at 3221127168, while 65536 by 21846 gives
    // 4295098368, which 32-bit arithmetic would wrap to 131072 instead of saturating.
    for (auto c : {Case{40000, 40000, 32767, 32767, 0xffffffffu}, Case{40000, 10, 32767, 10, 1'200'000},
                   Case{32767, 32768, 32767, 32767, 3'221'127'168}, Case{65536, 21846, 32767, 21846, 0xffffffffu},
                   Case{1, 1, 1, 1, 3}, Case{0xffffffffu, 1, 32767, 1, 0xffffffffu}}) {
        auto const path = file("clamp.avi");
        // The writer is dropped at once, so the file holds just the header. The next case reuses
        // the path because create truncates.
        ASSERT_TRUE(MjpegAviWriter::create(path, c.width, c.height));
        auto const b = read_bytes(path);
        ASSERT_EQ(b.size(), 224u);
        EXPECT_EQ(u32_at(b, 64), c.width);
        EXPECT_EQ(u32_at(b, 176), c.width);
        EXPECT_EQ(u32_at(b, 180), c.height) << "the height stays positive";
        EXPECT_EQ(u16_at(b, 160), c.right);
        EXPECT_EQ(u16_at(b, 162), c.bottom);
        EXPECT_EQ(u32_at(b, 192), c.image_size) << c.width << "x" << c.height;
    }
}

TEST_F(AviWriter, CreatingOverAFileTruncatesItAndAMissingFolderFailsWithThePrefix) {
    auto const path = file("old.avi");
    {
        // The inner block closes this stream before the writer opens the same path, so the 5000
        // bytes are really there to be truncated.
        std::ofstream old(path, std::ios::binary);
        old << std::string(5000, 'x');
    }
    ASSERT_TRUE(MjpegAviWriter::create(path, 8, 8));
    EXPECT_EQ(std::filesystem::file_size(path), 224u);
    auto const missing = MjpegAviWriter::create(file("no/such/folder.avi"), 8, 8);
    ASSERT_FALSE(missing);
    // The prefix comes from create, which opens the path itself. Errors met through create_on
    // carry none.
    EXPECT_EQ(missing.error().message, "Failed to create AVI: No such file or directory (os error 2)");
}

TEST(AviRiffSize, FitsOnlyForwardAnd32BitDifferences) {
    // The result is the second argument less the first, here 1258 - 8.
    EXPECT_EQ(riff_size(8, 1258).value(), 1250u);
    EXPECT_EQ(riff_size(5, 5).value(), 0u);
    EXPECT_EQ(riff_size(0, 0xffffffffu).value(), 0xffffffffu);
    // The difference is 0x100000000, one more than 32 bits can hold. A plain cast would turn it
    // into 0.
    EXPECT_EQ(riff_size(10, 10 + 0x1'0000'0000ull).error().message, "AVI artifact is too large.");
    // A backward range is an error too, as unsigned subtraction would wrap to a huge value.
    EXPECT_EQ(riff_size(9, 8).error().message, "AVI artifact is too large.");
}

// A file that stores nothing: it only counts, from a starting length, so a test can stand 4 GiB in.
class CountingFile final : public AviFile {
public:
    // The default limit is the largest 64-bit value, so a file made without an argument does not
    // run full in these tests.
    explicit CountingFile(std::uint64_t fail_after = UINT64_MAX) : m_fail_after(fail_after) {}
    Result<void> write(std::span<std::uint8_t const> bytes) override {
        // The limit is checked before the position moves, so a refused write leaves the position
        // where it was.
        if (m_at + bytes.size() > m_fail_after) return fail("No space left on device (os error 28)", ErrorKind::Io);
        m_at += bytes.size();
        m_end = std::max(m_end, m_at);
        return {};
    }
    Result<std::uint64_t> position() override { return m_at; }
    Result<void> seek(std::uint64_t position) override {
        m_at = position;
        return {};
    }
    Result<void> close() override { return {}; }
    // Moves the position ahead without a write, as if that much data had already been stored. The
    // writer learns of it through position().
    void jump_to(std::uint64_t at) { m_at = m_end = at; }

private:
    std::uint64_t m_fail_after;
    std::uint64_t m_at = 0;
    std::uint64_t m_end = 0;
};

TEST(AviWriterLimits, AChunkPast4GiBIsTooLargeAndFrameFitsSaysSoBefore) {
    auto owned = std::make_unique<CountingFile>();
    // The writer takes ownership in the next statement, so this raw pointer is kept to steer the
    // file and is valid only while the writer lives.
    auto* file = owned.get();
    auto writer = MjpegAviWriter::create_on(std::move(owned), 8, 8);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->frame_fits(1000));
    file->jump_to(224 + 0xffff'ffffull - 100);
    EXPECT_FALSE(writer->frame_fits(1000)) << "the index would not fit";
    // write_frame is less strict than frame_fits: it accepts this frame since its offset from 224
    // still fits 32 bits. A recorder therefore has to ask frame_fits first.
    EXPECT_TRUE(writer->write_frame(jpeg_of(10)));
    // The offset from 224 is now exactly 0x100000000, the first that an index entry cannot hold.
    file->jump_to(224 + 0x1'0000'0000ull);
    auto const past = writer->write_frame(jpeg_of(10));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "AVI artifact is too large.");
    EXPECT_EQ(writer->frame_count(), 1u) << "the index is not extended";
}

// Each case starts the frames at the last position where frame n still fits with its index entry (and
// the 8-byte index head): 16 bytes of index per frame outweigh a chunk by the n-th, so a check that left
// the index out would let frame n + 1 through and the finish would then fail.
TEST(AviWriterLimits, FrameNFitsWithItsIndexEntryAndFrameNPlusOneDoesNot) {
    struct Case {
        std::size_t jpeg;
        std::uint64_t n;
    };
    // With frames of 100 bytes a chunk takes 108, and seven index entries take 112. A check that
    // forgot the index would see room for an eighth chunk. The 99-byte case has the same chunk
    // size through its pad.
    for (auto const c : {Case{100, 7}, Case{99, 10}, Case{1000, 70}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << "jpeg " << c.jpeg << ", n " << c.n);
        std::uint64_t const chunk = 8 + c.jpeg + (c.jpeg & 1);
        auto owned = std::make_unique<CountingFile>();
        auto* file = owned.get();
        auto writer = MjpegAviWriter::create_on(std::move(owned), 8, 8);
        ASSERT_TRUE(writer);
        // The RIFF size is the file less 8: the frames' chunks, then "idx1", its size and 16 bytes a frame.
        file->jump_to(0xffff'ffffull + 8 - 8 - c.n * (chunk + 16));
        std::uint64_t written = 0;
        // The bound lets at most n + 1 frames through, so a check that is too generous fails the
        // count below instead of looping on.
        while (written <= c.n && writer->frame_fits(c.jpeg)) {
            ASSERT_TRUE(writer->write_frame(jpeg_of(c.jpeg)));
            ++written;
        }
        EXPECT_EQ(written, c.n);
        EXPECT_FALSE(writer->frame_fits(c.jpeg));
        EXPECT_TRUE(writer->finish(static_cast<std::uint32_t>(written))) << "the file of n frames is finished";
    }
}

// Frames written past one, and then forced past the check, make a file that cannot be finished.
TEST(AviWriterLimits, AFrameWrittenPastTheCheckMakesTheFinishFail) {
    auto owned = std::make_unique<CountingFile>();
    auto* file = owned.get();
    auto writer = MjpegAviWriter::create_on(std::move(owned), 8, 8);
    ASSERT_TRUE(writer);
    // Leaves room for exactly eight frames of 108 bytes with their 16-byte entries. The ninth
    // brings the RIFF size to 124 bytes over the limit, which only the finish notices.
    file->jump_to(0xffff'ffffull - 8 * (108 + 16));
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(writer->write_frame(jpeg_of(100)));
    EXPECT_EQ(writer->finish(9).error().message, "AVI artifact is too large.");
}

// The real file over a descriptor, with a 2 GiB sparse "JUNK" chunk put in front of the first frame.
class HoleFile final : public AviFile {
public:
    explicit HoleFile(std::unique_ptr<AviFile> inner) : m_inner(std::move(inner)) {}
    Result<void> write(std::span<std::uint8_t const> bytes) override {
        auto const at = TRY(m_inner->position());
        // Position 224 is where the first frame chunk begins, after the header. The flag keeps the
        // hole to a single one.
        if (!m_holed && at == 224) {
            m_holed = true;
            std::array<std::uint8_t, 8> junk{'J', 'U', 'N', 'K', 0, 0, 0, 0};
            std::uint32_t const size = kHole;
            std::memcpy(junk.data() + 4, &size, 4);
            TRY(m_inner->write(junk));
            // Seeking over the chunk's content instead of writing it leaves a hole, so the file
            // gains 2 GiB in length but hardly any disk use. The frame bytes then go in right
            // behind it.
            TRY(m_inner->seek(224 + 8 + kHole));
        }
        return m_inner->write(bytes);
    }
    Result<std::uint64_t> position() override { return m_inner->position(); }
    Result<void> seek(std::uint64_t position) override { return m_inner->seek(position); }
    Result<void> close() override { return m_inner->close(); }
    // One more than the largest signed 32-bit value, so offsets behind the hole would turn
    // negative in signed arithmetic. It is even, so the chunk needs no pad byte.
    static constexpr std::uint32_t kHole = 0x8000'0000u;

private:
    std::unique_ptr<AviFile> m_inner;
    bool m_holed = false;
};

TEST_F(AviWriter, IndexOffsetsPastTwoGibibytesAreFinishedAndReadBackByFfprobe) {
    auto const path = file("far.avi");
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto writer = MjpegAviWriter::create_on(std::make_unique<HoleFile>(avi_file_from_fd(fd)), 16, 16);
    ASSERT_TRUE(writer);
    // Here ffprobe has to read the frames, so they must be real JPEG data and not filler bytes.
    auto const jpeg = encode_mjpeg_frame(test::solid_frame(16, 16, 20, 200, 20)).value();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writer->write_frame(jpeg));
    ASSERT_TRUE(writer->finish(3));
    // The reported size includes the hole, so this proves that the frames lie beyond it.
    EXPECT_GT(std::filesystem::file_size(path), 0x8000'0000ull);
    std::string out;
    std::FILE* pipe = ::popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=width,nb_read_frames -of csv=p=0 " +
                               path.string())
                                  .c_str(),
                              "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(out, "16,3\n");
}

TEST(AviWriterLimits, AFullDiskPassesTheFileSystemTextWithoutAPrefix) {
    // With room for 300 bytes the 224-byte header fits, but a frame of 100 bytes needs 108 more
    // and does not.
    auto writer = MjpegAviWriter::create_on(std::make_unique<CountingFile>(300), 8, 8);
    ASSERT_TRUE(writer);
    auto const full = writer->write_frame(jpeg_of(100));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "No space left on device (os error 28)");
    // A failed write must not count, or the index would list a frame that is not in the file.
    EXPECT_EQ(writer->frame_count(), 0u);
    // 100 bytes cannot hold the header, so creation itself fails, with the same bare text.
    auto const header = MjpegAviWriter::create_on(std::make_unique<CountingFile>(100), 8, 8);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace tavro::recording
