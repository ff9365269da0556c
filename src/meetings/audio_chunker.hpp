#pragma once
// Cuts 16 kHz mono PCM into utterances for speech-to-text: the loudness (RMS) of fixed frames
// opens a chunk at the first loud frame and closes it after a run of quiet frames, or cuts it when
// it grows too long; chunks too short to be speech (clicks, coughs) are dropped. Nothing here
// knows about speakers, meetings or the network.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace tavro::meetings {

struct ChunkerConfig {
    std::uint32_t sample_rate = 16'000;
    std::uint32_t frame_ms = 20;
    std::uint32_t silence_ms = 500;  // quiet time that closes an open chunk
    std::uint32_t min_chunk_ms = 250;
    std::uint32_t max_chunk_ms = 20'000;
    float rms_threshold = 350.0F;  // in sample units (full scale 32767); equal counts as speech

    // The two presets: meeting capture drops anything under 250 ms, dictation under 100 ms.
    static constexpr ChunkerConfig meeting_capture() { return {}; }
    static constexpr ChunkerConfig dictation() {
        ChunkerConfig config;
        config.min_chunk_ms = 100;
        return config;
    }
};

struct Chunk {
    std::vector<std::int16_t> samples;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;  // exclusive

    bool operator==(Chunk const&) const = default;
};

struct ChunkStreamOutput {
    std::vector<Chunk> chunks;
    std::size_t consumed = 0;  // leading samples no later call needs
};

// Times are relative to the start of `samples`. Without `flush`, a chunk still open at the end is
// left for the next call (`consumed` stops at its start); with it, it is emitted if long enough.
ChunkStreamOutput chunk_stream(std::span<std::int16_t const> samples, ChunkerConfig const& config, bool flush);

// A growing buffer fed frame by frame and drained after each: an open chunk stays in the buffer
// and is analysed again from its start, so each chunk is emitted once, by the first drain that
// sees it close. Times run from the first sample ever given. One owner at a time.
class StreamingChunker {
public:
    // A zero sample rate is refused (the time offset divides by it).
    static Result<StreamingChunker> make(ChunkerConfig config);

    void append(std::span<std::int16_t const> samples);
    std::vector<Chunk> drain(bool flush);
    std::size_t buffered() const { return m_buffer.size(); }
    // Samples consumed so far: the stream position of the buffer's first sample.
    std::uint64_t discarded() const { return m_discarded; }

private:
    explicit StreamingChunker(ChunkerConfig config) : m_config(config) {}
    ChunkerConfig m_config;
    std::vector<std::int16_t> m_buffer;
    std::uint64_t m_discarded = 0;
};

}  // namespace tavro::meetings
