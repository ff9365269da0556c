/*
 * Turns a recording into text with one chunk and a retrying transcriber. The samples are
 * converted, reduced to speech, sent, and the returned segments joined. Both a recording without
 * speech and a reply without a transcript end as a successful empty string, so callers see an
 * error only when the transcription itself failed. transcribe_pcm runs the same path with default
 * options and real timers.
 */
#include "meetings/dictation.hpp"

#include <utility>

#include "meetings/audio_capture.hpp"
#include "meetings/audio_chunker.hpp"

namespace tavro::meetings {

// Expects mono 16 kHz samples, as to_mono_16k delivers them. Joining the chunks closes the gaps
// between them, so positions in the result no longer match times in the recording.
std::optional<std::vector<std::int16_t>> extract_dictation_speech(std::vector<std::int16_t> samples) {
    if (samples.empty()) return std::nullopt;
    auto const output = chunk_stream(samples, ChunkerConfig::dictation(), true);
    if (output.chunks.empty()) return std::nullopt;
    std::vector<std::int16_t> speech;
    for (auto const& chunk : output.chunks)
        speech.insert(speech.end(), chunk.samples.begin(), chunk.samples.end());
    return speech;
}

boost::asio::awaitable<Result<std::string>> transcribe_pcm(AppHandle& app, std::vector<std::int16_t> samples,
                                                           std::uint16_t channels, std::uint32_t sample_rate) {
    auto answer = co_await transcribe_dictation(app, std::move(samples), channels, sample_rate, TranscriberOptions{},
                                                steady_timers());
    co_return answer;
}

boost::asio::awaitable<Result<std::string>> transcribe_dictation(AppHandle& app, std::vector<std::int16_t> samples,
                                                                 std::uint16_t channels, std::uint32_t sample_rate,
                                                                 TranscriberOptions options, TimerSource& timers) {
    auto speech = extract_dictation_speech(to_mono_16k(samples, std::max<std::uint16_t>(channels, 1), sample_rate));
    if (!speech) co_return std::string();
    // The active profile is read here, after the speech check; if there is none, the error comes
    // from the transcribe call.
    auto const transcriber = GatewayTranscriber::with_mode(app, TranscriptionMode::Text, std::move(options));
    // One chunk, however long: a dictation goes out as one request.
    Chunk const chunk{.samples = std::move(*speech), .start_ms = 0, .end_ms = 0};
    // Both chunk times are 0, so the reply is parsed with a duration of 0; only the segment texts
    // are used below.
    auto segments =
        co_await transcribe_chunk_with_retry(*transcriber, chunk, TranscribeRetryPolicy::text_stream(), timers);
    if (!segments) {
        if (segments.error().kind == TranscribeError::Kind::EmptyTranscript) co_return std::string();
        co_return fail(ErrorKind::Network, segments.error().text());
    }
    std::string text;
    for (auto const& segment : *segments) {
        // The check avoids a leading space: "hello" and "world" give "hello world", and an empty
        // first segment adds nothing.
        if (!text.empty()) text += ' ';
        text += segment.text;
    }
    co_return text;
}

}  // namespace tavro::meetings
