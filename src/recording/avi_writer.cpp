/*
 * Writes a Motion JPEG AVI in one pass and returns at the end to fill in what was unknown at the
 * start. write_header puts down a fixed header with zeros in four fields and records their
 * positions; write_frame appends chunks and remembers an index entry for each; finish writes those
 * entries after the last frame and then patches the four fields. All of it goes through AviFile,
 * whose current position is shared state: frames and index land wherever the file stands. A writer
 * from resume_on skips the first two steps and needs only finish.
 */
#include "recording/avi_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/fault_point.hpp"

namespace tavro::recording {
namespace {

// Must agree with kFrameRate: 8 frames of 125,000 microseconds make one second. The header stores
// both, the duration in avih and the rate in strh.
constexpr std::uint32_t kMicrosecondsPerFrame = 125'000;
constexpr std::uint32_t kFrameRate = 8;
constexpr std::uint32_t kHasIndex = 0x10;
// Goes into each index entry, while the equal kHasIndex goes into the avih flags. Every frame is a
// key frame because each JPEG decodes on its own.
constexpr std::uint32_t kKeyFrame = 0x10;

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// A file descriptor with the positions kept by the kernel.
class FdFile final : public AviFile {
public:
    explicit FdFile(int fd) : m_fd(fd) {}
    // Closes a file dropped without close(), such as after a failed write; an error has nowhere to
    // go here.
    ~FdFile() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    Result<void> write(std::span<std::uint8_t const> bytes) override {
        while (!bytes.empty()) {
            auto const n = ::write(m_fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno), ErrorKind::Io);
            }
            // write may take fewer bytes than asked, so the loop goes on with the rest. After a
            // failure, part of the data can already be in the file.
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<std::uint64_t> position() override {
        auto const at = ::lseek(m_fd, 0, SEEK_CUR);
        if (at < 0) return fail(os_error(errno), ErrorKind::Io);
        return static_cast<std::uint64_t>(at);
    }
    Result<void> seek(std::uint64_t position) override {
        // A larger value would not survive the cast to off_t, so it is refused with the text for
        // EINVAL.
        if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return fail(os_error(EINVAL), ErrorKind::Io);
        if (::lseek(m_fd, static_cast<off_t>(position), SEEK_SET) < 0) return fail(os_error(errno), ErrorKind::Io);
        return {};
    }
    Result<void> close() override {
        // The member is cleared before closing, so the destructor does not close the same number
        // again, even when this close fails.
        int const fd = std::exchange(m_fd, -1);
        if (fd >= 0 && ::close(fd) != 0) return fail(os_error(errno), ErrorKind::Io);
        return {};
    }

private:
    int m_fd;
};

// Little-endian fields appended to an in-memory header.
struct Bytes {
    std::vector<std::uint8_t> data;
    // The array type takes a four-character literal with its terminator, and only the four
    // characters are copied.
    void code(char const (&four)[5]) { data.insert(data.end(), four, four + 4); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u16(std::uint16_t v) {
        data.push_back(static_cast<std::uint8_t>(v));
        data.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
};

// Computes in 64 bits and stops at the maximum: 65,536 x 65,536 gives 0xffffffff instead of
// wrapping to 0.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
    std::uint64_t const product = std::uint64_t{a} * b;
    return product > 0xffff'ffffu ? 0xffff'ffffu : static_cast<std::uint32_t>(product);
}

// Limits before narrowing, so 40,000 becomes 32,767 and not a negative number.
std::int16_t clamp_i16(std::uint32_t v) { return static_cast<std::int16_t>(std::min<std::uint32_t>(v, 32767)); }

Result<void> write_code(AviFile& file, char const (&four)[5]) {
    return file.write(std::span(reinterpret_cast<std::uint8_t const*>(four), 4));
}

}  // namespace

AviFile::~AviFile() = default;

std::unique_ptr<AviFile> avi_file_from_fd(int fd) { return std::make_unique<FdFile>(fd); }

// Checks the order first, because an unsigned difference would wrap when end is before start. It
// serves the patched sizes as well as the frame offsets in the index.
Result<std::uint32_t> riff_size(std::uint64_t start, std::uint64_t end) {
    if (end < start || end - start > 0xffff'ffffu) return fail("AVI artifact is too large.", ErrorKind::InvalidInput);
    return static_cast<std::uint32_t>(end - start);
}

Result<void> write_u32_le(AviFile& file, std::uint32_t value) {
    std::array<std::uint8_t, 4> const bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value >> 16),
                                            static_cast<std::uint8_t>(value >> 24)};
    return file.write(bytes);
}

// If a step fails, the position is not restored, so the file may stand anywhere afterwards.
Result<void> patch_u32_le(AviFile& file, std::uint64_t position, std::uint32_t value) {
    auto const back = TRY(file.position());
    TRY(file.seek(position));
    TRY(write_u32_le(file, value));
    TRY(file.seek(back));
    return {};
}

// Touches no file. The positions are all 0 until write_header or resume_on sets them.
MjpegAviWriter::MjpegAviWriter(std::unique_ptr<AviFile> file, std::uint32_t width, std::uint32_t height)
    : m_file(std::move(file)), m_width(width), m_height(height) {}
// A moved-from writer has no file, so its methods that use the file must not be called.
MjpegAviWriter::MjpegAviWriter(MjpegAviWriter&&) noexcept = default;
MjpegAviWriter& MjpegAviWriter::operator=(MjpegAviWriter&&) noexcept = default;
MjpegAviWriter::~MjpegAviWriter() = default;

Result<MjpegAviWriter> MjpegAviWriter::create(std::filesystem::path const& path, std::uint32_t width,
                                              std::uint32_t height) {
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("Failed to create AVI: {}", os_error(errno)), ErrorKind::Io);
    return create_on(std::make_unique<FdFile>(fd), width, height);
}

// The file should stand at byte 0: the patch positions are measured, but finish counts the RIFF
// size from byte 8.
Result<MjpegAviWriter> MjpegAviWriter::create_on(std::unique_ptr<AviFile> file, std::uint32_t width,
                                                 std::uint32_t height) {
    MjpegAviWriter writer(std::move(file), width, height);
    TRY(writer.write_header());
    return writer;
}

// Reads and writes nothing, so the caller answers for the header, the position and the entries
// matching what is on disk. The fixed positions must change together with write_header's layout.
MjpegAviWriter MjpegAviWriter::resume_on(std::unique_ptr<AviFile> file, std::uint32_t width, std::uint32_t height,
                                         std::vector<AviFrameIndex> index) {
    MjpegAviWriter writer(std::move(file), width, height);
    // The layout's fixed places, the ones write_header reads from the file.
    writer.m_positions =
        Positions{.riff_size = 4, .movi_size = 216, .total_frames = 48, .stream_length = 140, .movi_data_start = 224};
    writer.m_index = std::move(index);
    return writer;
}

// Builds the nested parts in memory first, because each list's size comes before its contents.
Result<void> MjpegAviWriter::write_header() {
    AviFile& file = *m_file;
    TRY(write_code(file, "RIFF"));
    m_positions.riff_size = TRY(file.position());
    TRY(write_u32_le(file, 0));
    TRY(write_code(file, "AVI "));

    Bytes avih;
    avih.code("avih");
    avih.u32(56);
    avih.u32(kMicrosecondsPerFrame);
    avih.u32(0);  // maximum bytes per second
    avih.u32(0);  // padding granularity
    avih.u32(kHasIndex);
    // Offset inside this buffer, 24 here; with the buffer written at byte 24, the field lies at
    // 48.
    std::size_t const total_frames_at = avih.data.size();
    avih.u32(0);  // total frames, patched
    avih.u32(0);  // initial frames
    avih.u32(1);  // streams
    avih.u32(0);  // suggested buffer size
    avih.u32(m_width);
    avih.u32(m_height);
    for (int i = 0; i < 4; ++i)
        avih.u32(0);

    Bytes strh;
    strh.code("strh");
    // Counts the bytes after this field, up to the end of the rectangle below.
    strh.u32(56);
    strh.code("vids");
    strh.code("MJPG");
    strh.u32(0);  // flags
    strh.u16(0);  // priority
    strh.u16(0);  // language
    strh.u32(0);  // initial frames
    strh.u32(1);  // scale
    strh.u32(kFrameRate);
    strh.u32(0);  // start
    std::size_t const length_at = strh.data.size();
    strh.u32(0);             // length, patched
    strh.u32(0);             // suggested buffer size
    strh.u32(0xffff'ffffu);  // quality: the default
    strh.u32(0);             // sample size
    // The frame rectangle as left, top, right and bottom. It has only 16 bits a side, hence the
    // clamping; avih and strf hold the full dimensions.
    strh.i16(0);
    strh.i16(0);
    strh.i16(clamp_i16(m_width));
    strh.i16(clamp_i16(m_height));

    Bytes strf;
    strf.code("strf");
    strf.u32(40);
    // The second 40 is the bitmap header's own size field; the first is the chunk's size.
    strf.u32(40);
    strf.i32(static_cast<std::int32_t>(m_width));
    strf.i32(static_cast<std::int32_t>(m_height));
    strf.u16(1);
    strf.u16(24);
    strf.code("MJPG");
    // Size of the uncompressed picture at 3 bytes a pixel: 640 x 480 gives 921,600. A saturated
    // product stays saturated when multiplied by 3.
    strf.u32(saturating_mul(saturating_mul(m_width, m_height), 3));
    strf.i32(0);
    strf.i32(0);
    strf.u32(0);
    strf.u32(0);

    Bytes lists;
    lists.data = avih.data;
    std::size_t const strl_at = lists.data.size();
    lists.code("LIST");
    // A list's size includes its 4-byte type: 4 + 64 + 48 = 116, the value the repair scan
    // expects.
    lists.u32(static_cast<std::uint32_t>(4 + strh.data.size() + strf.data.size()));
    lists.code("strl");
    std::size_t const strh_at = lists.data.size();
    lists.data.insert(lists.data.end(), strh.data.begin(), strh.data.end());
    lists.data.insert(lists.data.end(), strf.data.begin(), strf.data.end());

    TRY(write_code(file, "LIST"));
    TRY(write_u32_le(file, static_cast<std::uint32_t>(4 + lists.data.size())));
    TRY(write_code(file, "hdrl"));
    auto const header_at = TRY(file.position());
    TRY(file.write(lists.data));
    m_positions.total_frames = header_at + total_frames_at;
    // 24 + 76 + 40 = 140: where the lists start, strh within them, and the length within strh.
    m_positions.stream_length = header_at + strh_at + length_at;
    (void)strl_at;

    TRY(write_code(file, "LIST"));
    m_positions.movi_size = TRY(file.position());
    TRY(write_u32_le(file, 0));
    TRY(write_code(file, "movi"));
    // Frame offsets in the index count from here, so the first frame has offset 0.
    m_positions.movi_data_start = TRY(file.position());
    return {};
}

// Adds up the file as it would be if finished right after this frame. At position 224 a 5-byte
// JPEG needs a 14-byte chunk, 8 bytes of index header and one 16-byte entry: the end is 262 and
// the RIFF size 254.
bool MjpegAviWriter::frame_fits(std::uint64_t jpeg_size) const {
    // Frames are appended at the end, so the position is the file's length; a position that cannot be
    // read is left for the write to report.
    auto const at = m_file->position();
    if (!at) return true;
    std::uint64_t const chunk = 8 + jpeg_size + (jpeg_size & 1);
    std::uint64_t const entries = m_index.size() + 1;
    std::uint64_t const end = *at + chunk + 8 + 16 * entries;
    return end - 8 <= 0xffff'ffffu && 16 * entries <= 0xffff'ffffu;
}

// Does not ask frame_fits itself; that is up to the caller. The entry is added last, so a frame
// whose write failed is never indexed.
Result<void> MjpegAviWriter::write_frame(std::span<std::uint8_t const> jpeg) {
    AviFile& file = *m_file;
    auto const chunk_at = TRY(file.position());
    TRY(write_code(file, "00dc"));
    TRY(write_u32_le(file, static_cast<std::uint32_t>(jpeg.size())));
    TRY(file.write(jpeg));
    // Chunks start at even offsets. The padding byte is not counted in the stored size, so a
    // reader must add it to find the next chunk.
    if (jpeg.size() % 2 == 1) {
        std::array<std::uint8_t, 1> const pad{0};
        TRY(file.write(pad));
    }
    // After a first frame of 5 bytes the next chunk starts at 238, which gives offset 14.
    auto const offset = TRY(riff_size(m_positions.movi_data_start, chunk_at));
    m_index.push_back(AviFrameIndex{.offset = offset, .size = static_cast<std::uint32_t>(jpeg.size())});
    return {};
}

// The file must stand just after the last frame. The entries come from m_index, but both header
// counts come from the argument, so the caller keeps the two in step.
Result<void> MjpegAviWriter::finish(std::uint32_t frames) {
    AviFile& file = *m_file;
    auto const index_at = TRY(file.position());
    std::vector<std::uint8_t> index;
    index.reserve(8 + 16 * m_index.size());
    Bytes head;
    head.code("idx1");
    head.u32(static_cast<std::uint32_t>(16 * m_index.size()));
    index = std::move(head.data);
    for (auto const& entry : m_index) {
        Bytes row;
        row.code("00dc");
        row.u32(kKeyFrame);
        row.u32(entry.offset);
        row.u32(entry.size);
        index.insert(index.end(), row.data.begin(), row.data.end());
    }
    // The index goes out before any patch, so a process killed in between leaves a zero field,
    // which the repair scan takes as unfinished.
    TRY(file.write(index));
    auto const end = TRY(file.position());
    // Crash tests die between the patches: the sweep finishes such a file again.
    TRY(fault_point("recording.finish_index_written"));
    TRY(patch_u32_le(file, m_positions.riff_size, TRY(riff_size(8, end))));
    TRY(fault_point("recording.finish_riff_patched"));
    // Counts from the "movi" code to the start of the index: with one 5-byte frame, 238 - 220 =
    // 18, that is 4 for the code and 14 for the chunk.
    TRY(patch_u32_le(file, m_positions.movi_size, TRY(riff_size(m_positions.movi_size + 4, index_at))));
    TRY(fault_point("recording.finish_movi_patched"));
    TRY(patch_u32_le(file, m_positions.total_frames, frames));
    TRY(fault_point("recording.finish_frames_patched"));
    // Patched last, so this is the field that completes the set the repair scan looks for.
    TRY(patch_u32_le(file, m_positions.stream_length, frames));
    // Closed explicitly so that a late error reaches the caller, which the destructor would drop.
    TRY(file.close());
    return {};
}

}  // namespace tavro::recording
