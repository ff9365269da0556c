#pragma once
// One speaker's capture stream: frames from its channel, the capture's pause flag and counters,
// speech cut into chunks and each chunk emitted before the next frame is read. "me" marks each
// pause with a "Recording paused" gap; "them" keeps a copy of its audio for diarization after
// the call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/timeout.hpp"
#include "meetings/audio_chunker.hpp"
#include "meetings/audio_transcribe.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/segment_emission.hpp"

namespace tavro::meetings {

inline constexpr std::size_t kRemoteAudioLimit = 86'400'000;  // 90 minutes at 16 kHz
inline constexpr char kRecordingPausedText[] = "Recording paused";

// The remote speakers' audio of a capture, kept for diarization after the call.
struct RemoteAudioBuffer {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
};

// √(Σ s² ÷ n) in double precision, as float; 0 for no samples.
float pcm_rms(std::span<std::int16_t const> samples);

// Appends what fits under the limit; the rest of the frame is dropped.
void buffer_them_samples(RemoteAudioBuffer& buffer, std::span<std::int16_t const> samples,
                         std::size_t limit = kRemoteAudioLimit);

TranscriptSegment pause_gap_segment(std::string const& meeting_id, Speaker speaker,
                                    std::atomic<std::uint64_t>& next_seq, std::uint32_t position_ms);

struct CaptureStreamInputs {
    std::string meeting_id;
    TranscribeRetryPolicy policy;
    Receiver<PcmFrame> frames;
    std::shared_ptr<ChunkTranscriber> transcriber;
    std::shared_ptr<std::atomic<std::uint64_t>> next_seq;
    std::shared_ptr<SegmentSink> sink;
    std::shared_ptr<CaptureStreamStats> stats;  // its `paused` is the capture's pause flag
    ChunkerConfig config = ChunkerConfig::meeting_capture();
    std::shared_ptr<RemoteAudioBuffer> them_audio;  // "them" only
    Speaker speaker = Speaker::Me;
    TimerSource* timers = &steady_timers();  // the retry waits
};

// Ends when the frame channel is closed and drained; nothing in it fails.
boost::asio::awaitable<void> run_capture_stream(CaptureStreamInputs inputs);

}  // namespace tavro::meetings
