/*
 * Takes an audio chunk through its transcription: WAV bytes, JSON request envelopes, the parsed
 * answer and the retry loop around a transcriber. The builders and the parser are pure functions;
 * the loop knows only the ChunkTranscriber interface and sees text, an empty transcript or an
 * error. Answers are read leniently: bad members fall back to defaults, and an answer without
 * usable text becomes the empty-transcript error that the loop can retry.
 */
#include "meetings/audio_transcribe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace tavro::meetings {

namespace {

// Least significant byte first, as RIFF requires, whatever the host's byte order.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object, not an
// array.
nlohmann::json part(char const* name, char const* value) { return {{"name", name}, {"value", value}}; }
// The WAV goes in as base64 because JSON strings can't carry raw bytes.
nlohmann::json file_part(std::string const& wav) {
    return {{"name", "file"}, {"filename", "audio.wav"}, {"content_type", "audio/wav"}, {"data", base64_encode(wav)}};
}

// Seconds as a JSON number to whole milliseconds, halves away from zero, saturating; NaN gives 0.
std::int64_t seconds_to_ms(nlohmann::json const* member) {
    if (member == nullptr || !member->is_number()) return 0;
    // 0.0625 s gives 62.5 and so 63 ms.
    double const ms = std::round(member->get<double>() * 1000.0);
    if (std::isnan(ms)) return 0;
    // The bound is 2^63, one above the largest int64, which a double can't hold exactly. Casting a
    // double outside the range is undefined, so both ends are caught first.
    if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

// The pointer leads into the given object and is valid only as long as that object lives
// unchanged.
nlohmann::json const* member_of(nlohmann::json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Only missing or blank text drops an element; an absent, empty or non-string speaker just leaves
// the speaker unset.
std::optional<DiarizedSegment> read_segment(nlohmann::json const& element) {
    auto const* text = member_of(element, "text");
    std::string trimmed = text != nullptr && text->is_string() ? unicode::trim(text->get<std::string>()) : "";
    if (trimmed.empty()) return std::nullopt;
    DiarizedSegment segment{.text = std::move(trimmed), .speaker = std::nullopt, .start_ms = 0, .end_ms = 0};
    if (auto const* speaker = member_of(element, "speaker");
        speaker != nullptr && speaker->is_string() && !speaker->get<std::string>().empty())
        segment.speaker = speaker->get<std::string>();
    segment.start_ms = std::max<std::int64_t>(seconds_to_ms(member_of(element, "start")), 0);
    // Keeps the end from preceding the start: a start of 2.0 with no end gives 2000 to 2000. It
    // relies on the start being clamped first.
    segment.end_ms = std::max(seconds_to_ms(member_of(element, "end")), segment.start_ms);
    return segment;
}

bool has_text(std::vector<DiarizedSegment> const& segments) {
    return std::ranges::any_of(segments, [](DiarizedSegment const& s) { return !unicode::is_blank(s.text); });
}

}  // namespace

ChunkTranscriber::~ChunkTranscriber() = default;

std::string TranscribeError::text() const {
    if (kind == Kind::Transport) return "transcription transport failed: " + message;
    if (kind == Kind::SignedOut) return kSignedOutText;
    return "transcription returned no text";
}

// Chunk, transcriber and timers are references held across suspensions, so the caller must keep
// them alive until the result arrives.
boost::asio::awaitable<SegmentsResult> transcribe_chunk_with_retry(ChunkTranscriber& transcriber, Chunk const& chunk,
                                                                   TranscribeRetryPolicy policy, TimerSource& timers) {
    // A policy of 0 attempts still makes one.
    std::uint64_t const attempts = std::max<std::uint64_t>(policy.max_attempts, 1);
    std::uint64_t delay = policy.initial_delay_ms;
    std::optional<TranscribeError> last_error;
    for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        auto answer = co_await transcriber.transcribe(chunk);
        if (answer && has_text(*answer)) co_return answer;
        // Being signed out is returned at once, without using up the remaining attempts.
        if (!answer && answer.error().kind == TranscribeError::Kind::SignedOut) co_return answer;
        if (answer || answer.error().kind == TranscribeError::Kind::EmptyTranscript) {
            if (!policy.retry_on_empty) co_return std::unexpected(TranscribeError::empty());
            // The final error describes the last attempt: an empty answer after a transport
            // failure clears that failure, and the result is the empty-transcript error.
            last_error.reset();
        } else {
            last_error = std::move(answer).error();
        }
        // No wait follows the last attempt, and a delay of 0 retries immediately.
        if (attempt < attempts && delay > 0) {
            // A cancelled wait ends the loop as the cancellation of its task would.
            auto waited = co_await timers.sleep_for(std::chrono::milliseconds(delay));
            if (!waited) co_return std::unexpected(TranscribeError::transport(waited.error().message));
            // Doubles up to the cap: 500 with a cap of 1500 waits 500, 1000, 1500. The first wait
            // is not capped, and a cap of 0 removes the waits after it. The halved limit keeps the
            // doubling from overflowing.
            delay = policy.max_delay_ms == 0
                        ? 0
                        : std::min(policy.max_delay_ms, delay > std::numeric_limits<std::uint64_t>::max() / 2
                                                            ? std::numeric_limits<std::uint64_t>::max()
                                                            : delay * 2);
        }
    }
    if (last_error) co_return std::unexpected(std::move(*last_error));
    co_return std::unexpected(TranscribeError::empty());
}

// Writes the 44-byte header field by field, so the order of the calls is the file format. One
// second at 16 kHz has 32000 data bytes and makes a 32044-byte file.
std::string pcm16_to_wav(std::span<std::int16_t const> samples, std::uint32_t sample_rate) {
    auto const data_bytes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(samples.size()) * 2);
    std::string wav;
    wav.reserve(44 + samples.size() * 2);
    wav += "RIFF";
    // The RIFF size leaves out its own 8 bytes of tag and length: 44 - 8 = 36 header bytes plus
    // the data.
    put_u32(wav, data_bytes + 36);
    wav += "WAVEfmt ";
    // The format block: 16 bytes long, PCM, one channel, then sample rate, bytes per second, bytes
    // per frame and bits per sample. The doubled rate and the 2 hold only for 16-bit mono.
    put_u32(wav, 16);
    put_u16(wav, 1);
    put_u16(wav, 1);
    put_u32(wav, sample_rate);
    put_u32(wav, sample_rate * 2);
    put_u16(wav, 2);
    put_u16(wav, 16);
    wav += "data";
    put_u32(wav, data_bytes);
    for (std::int16_t const sample : samples)
        put_u16(wav, static_cast<std::uint16_t>(sample));
    return wav;
}

nlohmann::json build_text_envelope(std::string const& wav) {
    return {{"parts", nlohmann::json::array({part("model", "gpt-transcribe"), file_part(wav)})}};
}

// The response format asked for here has to match the segment list that parse_diarized_body reads.
nlohmann::json build_diarized_envelope(std::string const& wav) {
    return {{"parts", nlohmann::json::array({part("model", "gpt-4o-transcribe-diarize"),
                                             part("response_format", "diarized_json"),
                                             part("chunking_strategy", "auto"), file_part(wav)})}};
}

SegmentsResult parse_diarized_body(nlohmann::json const& payload, std::int64_t fallback_end_ms) {
    auto const* list = member_of(payload, "segments");
    // Tried only when "segments" is absent; if it is present but not an array, parsing goes
    // straight to "text".
    if (list == nullptr) list = member_of(payload, "chunks");
    if (list != nullptr && list->is_array()) {
        std::vector<DiarizedSegment> segments;
        for (auto const& element : *list) {
            if (auto segment = read_segment(element)) segments.push_back(std::move(*segment));
        }
        // A list whose elements were all dropped counts as no list, so the plain text still gets
        // its chance.
        if (!segments.empty()) return segments;
    }
    auto const* text = member_of(payload, "text");
    std::string trimmed = text != nullptr && text->is_string() ? unicode::trim(text->get<std::string>()) : "";
    if (trimmed.empty()) return std::unexpected(TranscribeError::empty());
    // Plain text has no times or speaker, so one segment spans the whole chunk: " hi " with a
    // fallback of 4000 becomes "hi" from 0 to 4000 ms.
    return std::vector<DiarizedSegment>{
        DiarizedSegment{.text = std::move(trimmed), .speaker = std::nullopt, .start_ms = 0, .end_ms = fallback_end_ms}};
}

}  // namespace tavro::meetings
