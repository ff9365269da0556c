/*
 * Reads back a video whose recording stopped early and turns it into a complete AVI.
 * scan_partial_avi checks the fixed header, then walks the frame chunks from byte 224 and collects
 * an index entry for each whole one. finish_partial_avi_within cuts the file after the last kept
 * frame, then gives the descriptor and the collected entries to MjpegAviWriter, whose finish
 * writes the index and patches the sizes. The scan and the writer share one descriptor: the scan
 * reads at explicit offsets, and the writer depends on the file position set just before it takes
 * over.
 */
#include "recording/avi_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavro::recording {
namespace {

constexpr std::uint64_t kHeaderSize = 224;
// The index is written in 32 bits of 16-byte entries.
constexpr std::uint64_t kMaxFrames = 0xffff'ffffu / 16;

std::string system_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Reads a little-endian number: bytes 10 01 00 00 (hex) give 0x110. The widening comes before the
// shift because a byte promoted to int could overflow its sign bit at << 24. The caller ensures
// that at + 4 lies within the span.
std::uint32_t u32(std::span<std::uint8_t const> b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
bool code(std::span<std::uint8_t const> b, std::size_t at, std::string_view four) {
    return std::memcmp(b.data() + at, four.data(), 4) == 0;
}

Error not_ours(std::string_view why) {
    return Error{fmt::format("Not a recording's video: {}", why), ErrorKind::Corrupt, {}};
}

// Borrows the descriptor and never closes it. pread leaves the file position alone, so scanning
// does not disturb the AviFile that owns the same descriptor.
class PreadBytes final : public AviBytes {
public:
    PreadBytes(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    Result<void> read(std::uint64_t at, std::span<std::uint8_t> out) const override {
        std::size_t done = 0;
        while (done < out.size()) {
            auto const n = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(system_text(errno), ErrorKind::Io);
            // The size was taken earlier, so reaching the end here means the file became shorter
            // meanwhile; without this exit the loop would never end.
            if (n == 0) return fail("unexpected end of file", ErrorKind::Io);
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    int m_fd;
    std::uint64_t m_size;
};

}  // namespace

AviBytes::~AviBytes() = default;

Result<PartialAvi> scan_partial_avi(AviBytes const& file) {
    std::uint64_t const size = file.size();
    if (size < kHeaderSize) return fail(not_ours("shorter than its header"));
    // The RIFF size field counts from byte 8, hence the 8 taken off; the header check above keeps
    // the subtraction from wrapping.
    if (size - 8 > 0xffff'ffffu) return fail(not_ours("larger than 4 GiB"));
    std::array<std::uint8_t, kHeaderSize> header{};
    TRY(file.read(0, header));
    std::span<std::uint8_t const> const h(header);
    // The fixed parts of the writer's header: codes, list sizes and the stream's form.
    bool const layout = code(h, 0, "RIFF") && code(h, 8, "AVI ") && code(h, 12, "LIST") && u32(h, 16) == 192 &&
                        code(h, 20, "hdrl") && code(h, 24, "avih") && u32(h, 28) == 56 && code(h, 88, "LIST") &&
                        u32(h, 92) == 116 && code(h, 96, "strl") && code(h, 100, "strh") && code(h, 108, "vids") &&
                        code(h, 112, "MJPG") && code(h, 164, "strf") && code(h, 188, "MJPG") && code(h, 212, "LIST") &&
                        code(h, 220, "movi") && u32(h, 64) == u32(h, 176) && u32(h, 68) == u32(h, 180);
    // The sizes follow from the layout: 192 is 4 for "hdrl", 64 for the avih chunk and 124 for the
    // strl list. Width and height are stored twice, and a header where the copies differ is
    // refused too.
    if (!layout) return fail(not_ours("the header is not this writer's"));
    PartialAvi scan;
    scan.width = u32(h, 64);
    scan.height = u32(h, 68);
    // RIFF, movi, total frames, stream length: the order the writer patches them in.
    if (u32(h, 4) != 0 && u32(h, 216) != 0 && u32(h, 48) != 0 && u32(h, 140) != 0) {
        // frames and end stay empty on this path. A file finished with 0 frames has zero counts,
        // so it goes through the scan instead.
        scan.finished = true;
        return scan;
    }
    std::uint64_t at = kHeaderSize;
    scan.end = at;
    while (at + 8 <= size && scan.frames.size() < kMaxFrames) {
        std::array<std::uint8_t, 8> chunk{};
        TRY(file.read(at, chunk));
        // An index left by an interrupted finish starts with "idx1" and stops the walk here, so it
        // is not taken for a frame and gets rewritten.
        if (!code(chunk, 0, "00dc")) break;
        std::uint64_t const length = u32(chunk, 4);
        if (length > size - at - 8) break;  // torn: its bytes never all reached the disk
        scan.frames.push_back(AviFrameIndex{.offset = static_cast<std::uint32_t>(at - kHeaderSize),
                                            .size = static_cast<std::uint32_t>(length)});
        // A 5-byte frame at 224 gives 224 + 8 + 5 + 1 = 238. In a file of 237 bytes only the
        // padding is absent, so the frame still counts as whole.
        std::uint64_t const next = at + 8 + length + (length & 1);
        scan.missing_pad = next > size;
        scan.end = next;
        at = next;
    }
    return scan;
}

Result<PartialAviOutcome> finish_partial_avi(std::filesystem::path const& path) {
    return TRY(finish_partial_avi_within(path, kMaxFrames)).outcome;
}

Result<PartialAviFinish> finish_partial_avi_within(std::filesystem::path const& path, std::uint64_t max_frames) {
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(system_text(errno), ErrorKind::Io);
    // From here on the descriptor has an owner, so each early return closes it.
    auto file = avi_file_from_fd(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0) return fail(system_text(errno), ErrorKind::Io);
    if (!S_ISREG(info.st_mode)) return fail(not_ours("not a regular file"));
    auto scan = TRY(scan_partial_avi(PreadBytes(fd, static_cast<std::uint64_t>(info.st_size))));
    if (scan.finished) return PartialAviFinish{.outcome = PartialAviOutcome::AlreadyFinished, .frames = 0};
    if (scan.frames.size() > max_frames) {
        scan.frames.resize(static_cast<std::size_t>(max_frames));
        // A dropped frame followed the last kept one, so that one's padding is already on disk.
        // The end is computed again from its entry, as the scan did.
        scan.missing_pad = false;
        scan.end = scan.frames.empty() ? kHeaderSize
                                       : kHeaderSize + scan.frames.back().offset + 8 + scan.frames.back().size +
                                             (scan.frames.back().size & 1);
    }
    // Returning before the truncation is what leaves a file without frames untouched, also when
    // max_frames is 0.
    if (scan.frames.empty()) return PartialAviFinish{.outcome = PartialAviOutcome::NoFrames, .frames = 0};
    // end counts the padding byte even when it is absent: with end 238 the file is cut at 237 and
    // the byte is written below.
    std::uint64_t const whole = scan.missing_pad ? scan.end - 1 : scan.end;
    if (::ftruncate(fd, static_cast<off_t>(whole)) != 0) return fail(system_text(errno), ErrorKind::Io);
    // ftruncate does not move the position, and the writer's finish takes the current position as
    // the start of the index.
    TRY(file->seek(whole));
    if (scan.missing_pad) {
        std::array<std::uint8_t, 1> const pad{0};
        TRY(file->write(pad));
    }
    // The frames are copied, not moved, since their count is read on the next line.
    auto writer = MjpegAviWriter::resume_on(std::move(file), scan.width, scan.height, scan.frames);
    auto const frames = static_cast<std::uint32_t>(scan.frames.size());
    TRY(writer.finish(frames));
    return PartialAviFinish{.outcome = PartialAviOutcome::Finished, .frames = frames};
}

}  // namespace tavro::recording
