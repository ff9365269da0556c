#pragma once
// A video cut short (the process killed or crashed while recording) is a header, whole frame chunks
// and perhaps a torn last one, with no index and the sizes still 0. These read such a file back,
// bounded by its length, and finish it into the file the writer would have made from its whole frames.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "recording/avi_writer.hpp"

namespace tavro::recording {

// The bytes of a file, read at offsets.
class AviBytes {
public:
    virtual ~AviBytes();
    virtual std::uint64_t size() const = 0;
    virtual Result<void> read(std::uint64_t at, std::span<std::uint8_t> out) const = 0;
};

struct PartialAvi {
    // All four patched fields are set (RIFF, movi, frame count, stream length): nothing to do. A finish
    // killed between its patches leaves some at 0, and the file is finished again.
    bool finished = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<AviFrameIndex> frames;  // the whole chunks, in order
    std::uint64_t end = 0;              // just past the last whole chunk (its padding byte included)
    bool missing_pad = false;           // the last chunk is odd and its padding byte was never written
};

// "Not a recording's video: {}" when the header is not the writer's; never reads past size().
Result<PartialAvi> scan_partial_avi(AviBytes const& file);

enum class PartialAviOutcome { AlreadyFinished, Finished, NoFrames };
// Cuts a torn last chunk, writes the index and patches the sizes; a file without one whole frame is
// left as it is (NoFrames: the caller removes it).
Result<PartialAviOutcome> finish_partial_avi(std::filesystem::path const& path);

struct PartialAviFinish {
    PartialAviOutcome outcome = PartialAviOutcome::NoFrames;
    std::uint32_t frames = 0;  // the frames the finished file holds
};
// The same, keeping at most `max_frames` of the whole frames (a disk too full for the index of all of
// them can still take a shorter one).
Result<PartialAviFinish> finish_partial_avi_within(std::filesystem::path const& path, std::uint64_t max_frames);

}  // namespace tavro::recording
