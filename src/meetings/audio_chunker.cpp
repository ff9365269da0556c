/*
 * Splits PCM into loud stretches in one pass over fixed frames, and wraps that pass for live
 * audio. chunk_stream keeps no state between calls: it reports how many leading samples are
 * finished with, and drain erases them from the buffer that append fills. An open chunk is thus
 * scanned again from its first frame on the next drain, which rebuilds its quiet count.
 */
#include "meetings/audio_chunker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::meetings {

namespace {

std::uint64_t to_ms(std::uint64_t samples, std::uint32_t sample_rate) { return samples * 1000 / sample_rate; }

void push_chunk(std::vector<Chunk>& chunks, std::span<std::int16_t const> samples, std::size_t start, std::size_t end,
                std::uint32_t sample_rate) {
    chunks.push_back(Chunk{
        .samples = {samples.begin() + static_cast<std::ptrdiff_t>(start),
                    samples.begin() + static_cast<std::ptrdiff_t>(end)},
        .start_ms = static_cast<std::uint32_t>(to_ms(start, sample_rate)),
        .end_ms = static_cast<std::uint32_t>(to_ms(end, sample_rate)),
    });
}

// Needs a non-empty frame, since the mean divides by its size; chunk_stream passes at least one
// sample.
float frame_rms(std::span<std::int16_t const> frame) {
    double sum = 0;
    for (std::int16_t const sample : frame)
        sum += static_cast<double>(sample) * static_cast<double>(sample);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

}  // namespace

ChunkStreamOutput chunk_stream(std::span<std::int16_t const> samples, ChunkerConfig const& config, bool flush) {
    std::size_t const n = samples.size();
    ChunkStreamOutput output;
    if (n == 0 || config.sample_rate == 0 || config.frame_ms == 0) {
        output.consumed = n;
        return output;
    }
    // At 16 kHz and 20 ms this is 16000 × 20 / 1000 = 320 samples. The floor of 1 keeps the modulo
    // below defined and the loop advancing when the division gives 0, as for 500 Hz and 1 ms.
    std::size_t const frame_len =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(config.sample_rate) * config.frame_ms / 1000, 1);
    // 500 ms over 20 ms frames is 25 quiet frames; a silence shorter than one frame still takes
    // one to close a chunk.
    std::uint32_t const silence_frames = std::max<std::uint32_t>(config.silence_ms / config.frame_ms, 1);
    auto const length_ms = [&](std::size_t from, std::size_t to) { return to_ms(to - from, config.sample_rate); };
    // Without a flush a partial last frame waits for the rest of its samples: judged alone, it could
    // close a chunk the whole frame would keep open, and consuming it would move every later frame
    // off the grid a single pass uses.
    std::size_t const limit = flush ? n : n - n % frame_len;
    if (limit == 0) return output;

    bool open = false;
    std::size_t speech_start = 0;
    std::size_t last_voiced_end = 0;
    std::uint32_t quiet = 0;
    auto const reset = [&] {
        open = false;
        quiet = 0;
        last_voiced_end = 0;
    };
    for (std::size_t start = 0;;) {
        std::size_t const end = std::min(start + frame_len, limit);
        bool const voiced = frame_rms(samples.subspan(start, end - start)) >= config.rms_threshold;
        bool in_chunk = true;
        if (voiced) {
            if (!open) speech_start = start;
            quiet = 0;
            last_voiced_end = end;
        } else if (open) {
            ++quiet;
        } else {
            in_chunk = false;
        }
        if (in_chunk) {
            // Tested before the silence rule, and on a chunk's first frame too. If speech goes on
            // after a cut, the next frame opens a new chunk exactly where this one ended.
            if (length_ms(speech_start, end) >= config.max_chunk_ms) {
                // Cut for length: the whole span, quiet tail included, with no minimum.
                push_chunk(output.chunks, samples, speech_start, end, config.sample_rate);
                reset();
            } else {
                open = true;
                if (quiet >= silence_frames) {
                    // The chunk ends at its last loud frame, so the quiet that closed it neither
                    // is emitted nor counts towards the minimum. Speech from 0 to 400 ms closes at
                    // 900 ms and comes out as 0 to 400.
                    if (last_voiced_end > speech_start &&
                        length_ms(speech_start, last_voiced_end) >= config.min_chunk_ms)
                        push_chunk(output.chunks, samples, speech_start, last_voiced_end, config.sample_rate);
                    reset();
                }
            }
        }
        if (start + frame_len >= limit) break;
        start = end;
    }
    if (flush) {
        if (open) {
            std::size_t const chunk_end = last_voiced_end > speech_start ? last_voiced_end : n;
            if (length_ms(speech_start, chunk_end) >= config.min_chunk_ms)
                push_chunk(output.chunks, samples, speech_start, chunk_end, config.sample_rate);
        }
        output.consumed = n;
    } else {
        // Both values are multiples of frame_len, so the next call's frames fall on the same grid.
        output.consumed = open ? speech_start : limit;
    }
    return output;
}

Result<StreamingChunker> StreamingChunker::make(ChunkerConfig config) {
    if (config.sample_rate == 0) return fail(ErrorKind::InvalidInput, "a chunker needs a non-zero sample rate");
    return StreamingChunker(config);
}

void StreamingChunker::append(std::span<std::int16_t const> samples) {
    m_buffer.insert(m_buffer.end(), samples.begin(), samples.end());
}

std::vector<Chunk> StreamingChunker::drain(bool flush) {
    // Read before m_discarded grows, because chunk times count from the buffer's first sample
    // during this pass. After 32000 discarded samples at 16 kHz, a start of 300 ms becomes 2300
    // ms.
    std::uint64_t const base_ms = m_discarded * 1000 / m_config.sample_rate;
    auto output = chunk_stream(m_buffer, m_config, flush);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    for (auto& chunk : output.chunks) {
        chunk.start_ms = static_cast<std::uint32_t>(std::min(kMax, chunk.start_ms + base_ms));
        chunk.end_ms = static_cast<std::uint32_t>(std::min(kMax, chunk.end_ms + base_ms));
    }
    std::size_t const removed = std::min(output.consumed, m_buffer.size());
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(removed));
    m_discarded += removed;
    return std::move(output.chunks);
}

}  // namespace tavro::meetings
