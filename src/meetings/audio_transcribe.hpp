#pragma once
// Speech-to-text of one chunk: the WAV file and the JSON envelope the speech-to-text publisher
// takes, the reading of its reply into segments, and the retry loop every caller wraps around a
// transcriber.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/timeout.hpp"
#include "meetings/audio_chunker.hpp"

namespace tavro::meetings {

enum class TranscriptionMode { Diarized, Text };

struct DiarizedSegment {
    std::string text;  // trimmed, never empty
    std::optional<std::string> speaker;
    std::int64_t start_ms = 0;  // from the start of the submitted audio
    std::int64_t end_ms = 0;    // never before start_ms

    bool operator==(DiarizedSegment const&) const = default;
};

// No active profile: nothing can be sent, so it is never retried and never blamed on the service.
inline constexpr char kSignedOutText[] = "You are signed out. Sign in, then start capture again.";

struct TranscribeError {
    enum class Kind { Transport, EmptyTranscript, SignedOut };
    Kind kind = Kind::EmptyTranscript;
    std::string message;  // Transport; kSignedOutText for SignedOut

    static TranscribeError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
    static TranscribeError empty() { return {Kind::EmptyTranscript, {}}; }
    static TranscribeError signed_out() { return {Kind::SignedOut, kSignedOutText}; }
    // "transcription transport failed: {}", "transcription returned no text", or kSignedOutText.
    std::string text() const;
    bool operator==(TranscribeError const&) const = default;
};

template <class T>
using TranscribeResult = std::expected<T, TranscribeError>;
using SegmentsResult = TranscribeResult<std::vector<DiarizedSegment>>;

// What the capture pipeline and dictation are written against; safe to call from any thread and
// concurrently.
class ChunkTranscriber {
public:
    virtual ~ChunkTranscriber();
    virtual boost::asio::awaitable<SegmentsResult> transcribe(Chunk const& chunk) = 0;
};

struct TranscribeRetryPolicy {
    std::uint64_t max_attempts = 3;  // 0 counts as 1
    std::uint64_t initial_delay_ms = 250;
    std::uint64_t max_delay_ms = 2'000;  // 0: no wait after the first one
    bool retry_on_empty = false;

    // The streams' and dictation's policies: three attempts, waits of 250 then 500 ms.
    static constexpr TranscribeRetryPolicy text_stream() { return {}; }
    static constexpr TranscribeRetryPolicy diarized_stream() {
        TranscribeRetryPolicy policy;
        policy.retry_on_empty = true;
        return policy;
    }
};

// Segments of which one at least has text, or the last transport failure (an empty answer in
// between clears it), or EmptyTranscript. The waits between attempts are `timers`' sleeps.
boost::asio::awaitable<SegmentsResult> transcribe_chunk_with_retry(ChunkTranscriber& transcriber, Chunk const& chunk,
                                                                   TranscribeRetryPolicy policy,
                                                                   TimerSource& timers = steady_timers());

// 44 + 2n bytes: the canonical PCM header (lengths modulo 2^32), then the samples little-endian.
std::string pcm16_to_wav(std::span<std::int16_t const> samples, std::uint32_t sample_rate);
// {"parts": [...]} with the model part(s) and the file part (the WAV in standard Base64); written
// compactly, every object's keys sorted.
nlohmann::json build_text_envelope(std::string const& wav);
nlohmann::json build_diarized_envelope(std::string const& wav);

// The reply payload's "segments" (or "chunks" when there is no "segments"), else its "text" as
// one segment from 0 to `fallback_end_ms`; EmptyTranscript when neither has text.
SegmentsResult parse_diarized_body(nlohmann::json const& payload, std::int64_t fallback_end_ms);

}  // namespace tavro::meetings
