#pragma once
// What a capture's tasks share (frames, the microphone's health, the counters) and the emission of
// one speech chunk: transcribed under a retry policy into segments, or a gap segment where audio
// was lost, each handed to the sink; the one sink stores it and announces it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/timeout.hpp"
#include "meetings/audio_chunker.hpp"
#include "meetings/audio_transcribe.hpp"
#include "meetings/meeting_records.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::meetings {

inline constexpr char kTranscriptChunkEvent[] = "meeting://transcript-chunk";

// 16 kHz mono samples, the frame of the whole capture path.
struct PcmFrame {
    std::vector<std::int16_t> samples;
};

struct MicHealth {
    std::atomic<std::uint64_t> disconnects{0};
    std::atomic<bool> connected{false};
};

struct CaptureStreamStats {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> speech_frames{0};
    std::atomic<std::uint64_t> chunks{0};
    std::atomic<std::uint64_t> emitted_segments{0};
    std::atomic<std::uint64_t> emitted_gaps{0};
    std::atomic<std::uint64_t> transcription_failures{0};
    std::atomic<bool> paused{false};
    // Set once the stop has answered: a detached worker's later segment is logged once.
    std::atomic<bool> stop_answered{false};
    std::atomic<bool> late_segment_logged{false};

    // Counts a transport failure and remembers its text; only the first of a capture is logged.
    // None (an empty transcript) is no failure.
    void record_transcription_failure(std::optional<std::string> const& error);
    std::optional<std::string> transcription_error() const;

private:
    mutable std::mutex m_error_mutex;
    std::optional<std::string> m_transcription_error;
};

struct CaptureSourceStats {
    std::atomic<std::uint64_t> mic_source_frames{0};
    std::atomic<std::uint64_t> system_source_frames{0};
    std::atomic<std::uint64_t> level_events{0};
};

// Reports its own failures; never fails its caller. Shared by both streams of a capture.
class SegmentSink {
public:
    virtual ~SegmentSink();
    virtual boost::asio::awaitable<void> segment(TranscriptSegment const& segment) = 0;
};

// Stores each segment (insert_transcript_segment in a run_db job), then announces it as handed
// in with "meeting://transcript-chunk", whatever the store said.
class DbEmitSink final : public SegmentSink {
public:
    explicit DbEmitSink(AppHandle& app) : m_app(app) {}
    boost::asio::awaitable<void> segment(TranscriptSegment const& segment) override;

private:
    AppHandle& m_app;
};

struct EmitContext {
    TranscribeRetryPolicy policy;
    std::string meeting_id;
    ChunkTranscriber& transcriber;
    std::atomic<std::uint64_t>& next_seq;  // shared by both streams of a capture
    SegmentSink& sink;
    CaptureStreamStats& stats;
    Speaker speaker = Speaker::Me;
    TimerSource& timers;  // the retry waits
};

// One chunk: its segments (times offset by the chunk's start), or one gap over the chunk.
boost::asio::awaitable<void> emit_segment(Chunk const& chunk, EmitContext const& context);

}  // namespace tavro::meetings
