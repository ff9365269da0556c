#pragma once
// The video container: an AVI 1.0 (RIFF) file with one Motion JPEG stream at 8 frames per second and an
// "idx1" index, written byte for byte by this writer (no media library). The header's size and count
// fields are written as 0 and patched when the file is finished; until then the file is not a complete
// AVI. One writer per file, used by one thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tavro::recording {

struct AviFrameIndex {
    std::uint32_t offset = 0;  // of the chunk's "00dc", from the first byte after "movi"
    std::uint32_t size = 0;    // JPEG bytes, without the padding byte
};

// end - start as 32 bits, or "AVI artifact is too large." when end is before start or the difference
// does not fit.
Result<std::uint32_t> riff_size(std::uint64_t start, std::uint64_t end);

// The file operations the writer makes, so a test can stand in for the disk (a full one, or a file
// already near 4 GiB). Error texts are the file system's.
class AviFile {
public:
    virtual ~AviFile();
    virtual Result<void> write(std::span<std::uint8_t const> bytes) = 0;
    virtual Result<std::uint64_t> position() = 0;
    virtual Result<void> seek(std::uint64_t position) = 0;
    virtual Result<void> close() = 0;
};

// The file operations over an open descriptor, which the file then owns.
std::unique_ptr<AviFile> avi_file_from_fd(int fd);

// Writes the 4 little-endian bytes of `value` at the current position.
Result<void> write_u32_le(AviFile& file, std::uint32_t value);
// Writes `value` at `position` and returns to where the file was.
Result<void> patch_u32_le(AviFile& file, std::uint64_t position, std::uint32_t value);

class MjpegAviWriter {
public:
    // Creates or truncates the file (0666 less the umask) and writes the 224-byte header.
    // "Failed to create AVI: {}" when the file cannot be made; a later write's own text otherwise.
    static Result<MjpegAviWriter> create(std::filesystem::path const& path, std::uint32_t width, std::uint32_t height);
    // The same over a file the caller opened.
    static Result<MjpegAviWriter> create_on(std::unique_ptr<AviFile> file, std::uint32_t width, std::uint32_t height);
    // A writer over a file whose header (this writer's layout) and frames are on disk already, the file
    // positioned after the last frame: for finishing a video cut short.
    static MjpegAviWriter resume_on(std::unique_ptr<AviFile> file, std::uint32_t width, std::uint32_t height,
                                    std::vector<AviFrameIndex> index);

    MjpegAviWriter(MjpegAviWriter&&) noexcept;
    MjpegAviWriter& operator=(MjpegAviWriter&&) noexcept;
    ~MjpegAviWriter();

    // One "00dc" chunk (padded to an even length) and its index entry.
    Result<void> write_frame(std::span<std::uint8_t const> jpeg);
    // Whether one more frame of `jpeg_size` bytes, with the index entries of every frame and the
    // finished index, still fits the 32-bit sizes.
    bool frame_fits(std::uint64_t jpeg_size) const;
    // Writes the index, patches the sizes and counts with `frames`, and closes the file.
    Result<void> finish(std::uint32_t frames);

    std::size_t frame_count() const { return m_index.size(); }
    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }

    // Where the patched fields lie, as read from the file while the header was written.
    struct Positions {
        std::uint64_t riff_size = 0;
        std::uint64_t movi_size = 0;
        std::uint64_t total_frames = 0;
        std::uint64_t stream_length = 0;
        std::uint64_t movi_data_start = 0;
    };
    Positions const& positions() const { return m_positions; }

private:
    MjpegAviWriter(std::unique_ptr<AviFile> file, std::uint32_t width, std::uint32_t height);
    Result<void> write_header();

    std::unique_ptr<AviFile> m_file;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    Positions m_positions;
    std::vector<AviFrameIndex> m_index;
};

}  // namespace tavro::recording
