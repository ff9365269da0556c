// The meeting capture's chunker on arbitrary PCM, cut into frames of any size: the chunks a stream
// gives, frame by frame with a drain after each, are the chunks one pass over the same samples gives;
// each lies inside the samples, in order, no shorter than the least a chunk may be and no longer than
// the most, and holds exactly the samples of its span.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "meetings/audio_chunker.hpp"

namespace {

// A slow rate keeps frames, quiet runs and the longest chunk within what one input can hold.
constexpr tavro::meetings::ChunkerConfig kConfig{.sample_rate = 1'000,
                                                 .frame_ms = 20,
                                                 .silence_ms = 100,
                                                 .min_chunk_ms = 40,
                                                 .max_chunk_ms = 400,
                                                 .rms_threshold = 350.0F};

std::string describe(std::size_t frame, std::size_t samples) {
    return "frame " + std::to_string(frame) + ", samples " + std::to_string(samples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t const frame = 1 + data[0] % 64;
    std::vector<std::int16_t> samples((size - 1) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), data + 1, samples.size() * 2);
    auto const detail = describe(frame, samples.size());

    auto const whole = tavro::meetings::chunk_stream(samples, kConfig, true).chunks;

    auto made = tavro::meetings::StreamingChunker::make(kConfig);
    FUZZ_CHECK(made.has_value(), detail);
    std::vector<tavro::meetings::Chunk> streamed;
    for (std::size_t at = 0; at < samples.size(); at += frame) {
        std::size_t const n = std::min(frame, samples.size() - at);
        made->append(std::span<std::int16_t const>(samples).subspan(at, n));
        for (auto& chunk : made->drain(false))
            streamed.push_back(std::move(chunk));
    }
    for (auto& chunk : made->drain(true))
        streamed.push_back(std::move(chunk));
    if (streamed != whole) {
        std::string spans = detail + "; one pass:";
        for (auto const& chunk : whole)
            spans += " " + std::to_string(chunk.start_ms) + "-" + std::to_string(chunk.end_ms);
        spans += "; streamed:";
        for (auto const& chunk : streamed)
            spans += " " + std::to_string(chunk.start_ms) + "-" + std::to_string(chunk.end_ms);
        FUZZ_CHECK(streamed == whole, spans);
    }

    std::uint32_t last_end = 0;
    for (auto const& chunk : whole) {
        FUZZ_CHECK(chunk.start_ms >= last_end && chunk.end_ms > chunk.start_ms, detail);
        std::uint32_t const length = chunk.end_ms - chunk.start_ms;
        FUZZ_CHECK(length >= kConfig.min_chunk_ms && length <= kConfig.max_chunk_ms, detail);
        std::size_t const first = std::size_t{chunk.start_ms} * kConfig.sample_rate / 1000;
        FUZZ_CHECK(first + chunk.samples.size() <= samples.size(), detail);
        FUZZ_CHECK(std::equal(chunk.samples.begin(), chunk.samples.end(), samples.begin() + first), detail);
        last_end = chunk.end_ms;
    }
    return 0;
}
