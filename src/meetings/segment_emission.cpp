#include "meetings/segment_emission.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "meetings/meeting_log.hpp"
#include "meetings/meeting_store.hpp"

namespace tavro::meetings {

void CaptureStreamStats::record_transcription_failure(std::optional<std::string> const& error) {
    if (!error) return;
    std::uint64_t const before = transcription_failures.fetch_add(1);
    {
        std::lock_guard lock(m_error_mutex);
        m_transcription_error = *error;
    }
    if (before == 0) {
        meeting_log().warn(
            "[meeting] transcription transport error (further errors this capture are counted but not re-logged): {}",
            *error);
    }
}

std::optional<std::string> CaptureStreamStats::transcription_error() const {
    std::lock_guard lock(m_error_mutex);
    return m_transcription_error;
}

SegmentSink::~SegmentSink() = default;

boost::asio::awaitable<void> DbEmitSink::segment(TranscriptSegment const& segment) {
    NewTranscriptSegment row{
        .id = segment.id,
        .meeting_id = segment.meeting_id,
        .seq = segment.seq,
        .speaker = segment.speaker,
        .text = segment.text,
        .start_ms = segment.start_ms,
        .end_ms = segment.end_ms,
        .status = segment.status,
        .speaker_label = segment.speaker_label,
        .speaker_source = segment.speaker_source,
        .created_at = segment.created_at,
    };
    auto stored = co_await database::run_db(m_app, database::JobFailureText::TaskFailure,
                                            [&](database::Db& db) { return insert_transcript_segment(db, row); });
    if (!stored) meeting_log().warn("[meeting] failed to persist transcript segment: {}", stored.error().message);
    nlohmann::ordered_json payload = segment;
    (void)m_app.events().emit(kTranscriptChunkEvent, payload);
}

boost::asio::awaitable<void> emit_segment(Chunk const& chunk, EmitContext const& context) {
    context.stats.chunks.fetch_add(1);
    auto const now = [] { return database::database_now_ms(system_clock()); };
    auto answer = co_await transcribe_chunk_with_retry(context.transcriber, chunk, context.policy, context.timers);
    if (answer) {
        for (auto const& piece : *answer) {
            TranscriptSegment segment{
                .id = new_uuid_v4_string(),
                .meeting_id = context.meeting_id,
                .seq = static_cast<std::int64_t>(context.next_seq.fetch_add(1)),
                .speaker = context.speaker,
                .text = piece.text,
                .start_ms = static_cast<std::int64_t>(chunk.start_ms) + piece.start_ms,
                .end_ms = static_cast<std::int64_t>(chunk.start_ms) + piece.end_ms,
                .status = SegmentStatus::Ok,
                .speaker_label = piece.speaker,
                .speaker_source = piece.speaker ? SpeakerSource::Diarization : SpeakerSource::Channel,
                .created_at = now(),
            };
            co_await context.sink.segment(segment);
            context.stats.emitted_segments.fetch_add(1);
            if (context.stats.stop_answered.load() && !context.stats.late_segment_logged.exchange(true)) {
                meeting_log().info(
                    "[meeting] a segment of {} was stored after its stop answered; the stop's "
                    "verdict did not count it",
                    context.meeting_id);
            }
        }
        co_return;
    }
    if (answer.error().kind != TranscribeError::Kind::EmptyTranscript)
        context.stats.record_transcription_failure(answer.error().message);
    TranscriptSegment gap{
        .id = new_uuid_v4_string(),
        .meeting_id = context.meeting_id,
        .seq = static_cast<std::int64_t>(context.next_seq.fetch_add(1)),
        .speaker = context.speaker,
        .text = "",
        .start_ms = chunk.start_ms,
        .end_ms = chunk.end_ms,
        .status = SegmentStatus::Gap,
        .speaker_label = std::nullopt,
        .speaker_source = SpeakerSource::Channel,
        .created_at = now(),
    };
    co_await context.sink.segment(gap);
    context.stats.emitted_segments.fetch_add(1);
    context.stats.emitted_gaps.fetch_add(1);
}

}  // namespace tavro::meetings
