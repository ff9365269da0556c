/*
 * Turns one speaker's frames into transcript segments: each unpaused frame is counted, copied to
 * the remote buffer if there is one, and fed to the chunker, whose finished chunks are awaited one
 * by one. Paused frames are read and thrown away, so the channel keeps emptying. The end of the
 * channel flushes what the chunker still holds.
 */
#include "meetings/capture_stream.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"

namespace tavro::meetings {

void buffer_them_samples(RemoteAudioBuffer& buffer, std::span<std::int16_t const> samples, std::size_t limit) {
    std::lock_guard lock(buffer.mutex);
    // Unsigned subtraction would wrap if the buffer already held more than the limit, hence the
    // test first. With limit 10 and 8 samples held, room is 2, so a frame of 5 adds its first 2.
    std::size_t const room = buffer.samples.size() >= limit ? 0 : limit - buffer.samples.size();
    std::size_t const taken = std::min(room, samples.size());
    buffer.samples.insert(buffer.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
}

TranscriptSegment pause_gap_segment(std::string const& meeting_id, Speaker speaker,
                                    std::atomic<std::uint64_t>& next_seq, std::uint32_t position_ms) {
    // Takes the next number from the capture's counter and spans no time: start and end are the
    // same position.
    return TranscriptSegment{
        .id = new_uuid_v4_string(),
        .meeting_id = meeting_id,
        .seq = static_cast<std::int64_t>(next_seq.fetch_add(1)),
        .speaker = speaker,
        .text = kRecordingPausedText,
        .start_ms = position_ms,
        .end_ms = position_ms,
        .status = SegmentStatus::Gap,
        .speaker_label = std::nullopt,
        .speaker_source = SpeakerSource::Channel,
        .created_at = database::database_now_ms(system_clock()),
    };
}

float pcm_rms(std::span<std::int16_t const> samples) {
    // Avoids dividing by zero below.
    if (samples.empty()) return 0.0F;
    double sum = 0.0;
    for (auto const sample : samples)
        sum += static_cast<double>(sample) * static_cast<double>(sample);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

boost::asio::awaitable<void> run_capture_stream(CaptureStreamInputs inputs) {
    // A zero rate cannot come from the capture's own config; a stream without a chunker just
    // drains its channel.
    auto made = StreamingChunker::make(inputs.config);
    bool const emits_pause_gaps = inputs.speaker == Speaker::Me;
    bool was_paused = false;
    EmitContext const context{.policy = inputs.policy,
                              .meeting_id = inputs.meeting_id,
                              .transcriber = *inputs.transcriber,
                              .next_seq = *inputs.next_seq,
                              .sink = *inputs.sink,
                              .stats = *inputs.stats,
                              .speaker = inputs.speaker,
                              .timers = *inputs.timers};
    auto& stats = *inputs.stats;

    // Position in audio the chunker has let go of, not wall time: at 16 kHz, 48,000 discarded
    // samples give 3000 ms. Paused frames never reach the chunker, so they don't advance it.
    // Dereferences `made`, so call it only when the chunker exists.
    auto const position_ms = [&] {
        return static_cast<std::uint32_t>(made->discarded() * 1000U / inputs.config.sample_rate);
    };
    // Speech from before the pause goes out first, so the gap follows it and the position includes
    // the flushed samples.
    auto const flush_and_mark_pause = [&]() -> boost::asio::awaitable<void> {
        for (auto const& chunk : made->drain(true))
            co_await emit_segment(chunk, context);
        co_await inputs.sink->segment(
            pause_gap_segment(inputs.meeting_id, inputs.speaker, *inputs.next_seq, position_ms()));
    };

    for (;;) {
        auto frame = co_await inputs.frames.receive();
        if (!frame) break;
        if (!made) continue;
        // Read once per frame, so a pause and resume between two frames leave no gap, and frames
        // still queued when the pause begins are skipped too.
        bool const paused = stats.paused.load();
        // The gap is written on the first frame after the pause, before that frame is appended,
        // which keeps speech from both sides out of one chunk.
        if (emits_pause_gaps && !paused && was_paused) co_await flush_and_mark_pause();
        was_paused = paused;
        if (paused) continue;

        auto const& samples = frame->samples;
        stats.frames.fetch_add(1);
        stats.samples.fetch_add(samples.size());
        if (pcm_rms(samples) >= inputs.config.rms_threshold) stats.speech_frames.fetch_add(1);
        if (inputs.them_audio) buffer_them_samples(*inputs.them_audio, samples);
        made->append(samples);
        for (auto const& chunk : made->drain(false))
            co_await emit_segment(chunk, context);
    }
    if (!made) co_return;
    // A stream that ends while paused has no resuming frame, so its gap is written here.
    if (emits_pause_gaps && was_paused) {
        co_await flush_and_mark_pause();
    } else {
        for (auto const& chunk : made->drain(true))
            co_await emit_segment(chunk, context);
    }
}

}  // namespace tavro::meetings
