/*
 * Relabels a finished call's remote segments from a second, diarized transcription of its audio.
 * The audio is taken from the registry, sent window by window, and the resulting spans are matched
 * against the stored remote segments; the winning labels are then written and the update is
 * announced. The steps before the database work are best effort and end in a count of 0, while a
 * database failure reaches the caller as an error.
 */
#include "meetings/speaker_reconciliation.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/json_writer.hpp"
#include "core/run_blocking.hpp"
#include "core/service_urls.hpp"
#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"
#include "meetings/meeting_log.hpp"
#include "meetings/meeting_store.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::meetings {

namespace {

constexpr char kRelabelSql[] =
    "UPDATE transcript_segments\n         SET speaker_label = ?1, speaker_source = ?2\n         WHERE id = ?3";
constexpr std::string_view kSegmentsTable = "transcript_segments";

std::int64_t window_duration_ms(std::size_t samples) { return static_cast<std::int64_t>(samples) * 1000 / 16'000; }

// The count is of pairs written, not of labels that differ from before. Each row is also marked
// for sync right after its update, so a new label does not stay on this device alone.
Result<std::uint64_t> relabel(database::Db& db, std::vector<RelabelPair> const& pairs) {
    std::uint64_t count = 0;
    for (auto const& [id, label] : pairs) {
        TRY(db.execute(kRelabelSql, label, std::string("diarization"), id));
        TRY(database::mark_sync_upsert(db, kSegmentsTable, id));
        ++count;
    }
    return count;
}

}  // namespace

// `samples` is a reference read again after every suspension, so the caller must keep the vector
// alive and unchanged until the result is there.
boost::asio::awaitable<TranscribeResult<std::vector<DiarizedSegment>>> transcribe_full_recording(
    AppHandle& app, std::string profile_id, std::vector<std::int16_t> const& samples, TranscriberOptions options) {
    if (options.api_base.empty()) options.api_base = vendor_api_origin();
    // Replaces the caller's read timeout for these requests, using the separate limit the options
    // carry for long windows.
    options.read_timeout_ms = options.window_read_timeout_ms;
    auto client = http::HttpClient::create(app.runtime().executor());
    if (!client) co_return std::unexpected(TranscribeError::transport(client.error().message));
    std::vector<DiarizedSegment> out;
    for (auto const& window : plan_diarization_windows(samples.size())) {
        auto const wav = pcm16_to_wav(std::span(samples).subspan(window.start, window.count), 16'000);
        auto envelope = write_json(build_diarized_envelope(wav));
        auto payload = co_await post_transcription(app, **client, profile_id, options.api_base + kTranscriptionPath,
                                                   std::move(envelope), options);
        // Whatever went wrong in the request becomes a transport error with its message, while a
        // parse error below keeps its own kind. Either way the windows already transcribed are
        // dropped with `out`.
        if (!payload) co_return std::unexpected(TranscribeError::transport(payload.error().message));
        auto parsed = parse_diarized_body(*payload, window_duration_ms(window.count));
        if (!parsed) co_return std::unexpected(std::move(parsed).error());
        // The times count from the window's start until this shift: 5,000 ms in the second window
        // becomes 725,000 ms.
        offset_diarized_segments(*parsed, window.offset_ms);
        for (auto& segment : *parsed)
            out.push_back(std::move(segment));
    }
    co_return out;
}

Command<std::uint64_t> reconcile_meeting_speakers(AppHandle& app, State<CaptureRegistry> registry,
                                                  std::string meeting_id) {
    auto taken = registry->take_finished_them_audio(meeting_id);
    if (!taken) co_return 0;
    // Under 480,000 samples the pass ends before any request or database work. The audio taken
    // above is not handed back on this or any later return.
    if (taken->size() < kMinDiarizationSamples) co_return 0;
    std::vector<std::int16_t> const audio = std::move(*taken);
    taken.reset();
    // The lookup takes the shared connection's lock, so it waits on the blocking pool.
    auto lookup = [&]() { return profiles::profile_id_for_meeting(app, meeting_id); };
    // `lookup` refers to `meeting_id`, which lives in this coroutine's frame and so stays valid
    // while the pool runs it.
    auto owner = co_await run_blocking(app.runtime(), lookup);
    if (!owner) {
        meeting_log().warn("[meeting] post-call diarization skipped for {}: {}", meeting_id, owner.error().message);
        co_return 0;
    }
    auto diarized = co_await transcribe_full_recording(app, *owner, audio, registry->transcriber_options());
    if (!diarized) {
        meeting_log().warn("[meeting] post-call diarization failed for {}: {}", meeting_id, diarized.error().text());
        co_return 0;
    }
    if (diarized->empty()) co_return 0;
    auto listed = co_await database::run_db(app, database::JobFailureText::TaskFailure, [&](database::Db& db) {
        return select_transcript_segments(db, meeting_id);
    });
    auto segments = CO_TRY(std::move(listed));
    std::vector<TranscriptSegment> them;
    for (auto& segment : segments) {
        // Only remote segments go on to the matching, so no local row can be relabelled.
        if (segment.speaker == Speaker::Them) them.push_back(std::move(segment));
    }
    if (them.empty()) co_return 0;
    auto const pairs = reconcile_speaker_labels(them, *diarized);
    if (pairs.empty()) co_return 0;
    auto written = co_await database::run_db(app, database::JobFailureText::TaskFailure,
                                             [&](database::Db& db) { return relabel(db, pairs); });
    auto const count = CO_TRY(std::move(written));
    // Sent only after the write succeeded, so a listener that reloads on it can find the new
    // labels.
    emit_segments_updated(app, meeting_id);
    co_return count;
}

}  // namespace tavro::meetings
