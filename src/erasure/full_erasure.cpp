/*
 * Erases one profile's conversation data target by target and turns each outcome into a report, so
 * that one target's failure does not hide the others. The local step runs first: it reads the ids,
 * queues the later work and deletes the chat rows, and the LocalStep it returns is what the index,
 * transcript and cloud steps work from. The history-sync lock is taken before that step, and its
 * guard is handed on to the cloud requests, which share one bearer read beforehand. If the local
 * step fails, the cloud steps are reported as failed without being tried.
 */
#include "erasure/full_erasure.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_paths.hpp"
#include "core/fault_point.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "database/db_jobs.hpp"
#include "database/linked_meetings.hpp"
#include "database/sqlite.hpp"
#include "erasure/agent_transcripts.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/deletion_support.hpp"
#include "erasure/index_cleanup.hpp"
#include "erasure/memory_source_erase.hpp"
#include "erasure/pending_cleanups.hpp"
#include "gate/tool_authorization.hpp"
#include "meetings/note_deletes.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_purge.hpp"
#include "profiles/profiles.hpp"

namespace tavro::erasure {

namespace {

using database::Db;
using database::JobFailureText;

log::Logger& erasure_log() {
    static auto& logger = log::get("erasure");
    return logger;
}

// Carries what the later steps need once the rows are gone, since the ids and transcript targets
// can no longer be looked up in chat.db by then. An empty LocalStep is used when the local step
// failed.
struct LocalStep {
    std::vector<std::string> conversation_ids;
    std::vector<AgentTranscriptTarget> targets;
    database::LinkedMeetingErasure meetings;
    std::vector<std::int64_t> cleanup_rows;
    std::optional<Error> after_commit;  // compaction or backup failure, the data being gone
};

Result<LocalStep> erase_local(Db& db, AppHandle& app, std::string const& profile_id) {
    LocalStep step;
    auto const now = system_clock().now_ms();
    // The ids and the transcript targets are collected before any delete, because the conversation
    // rows they start from are removed further down.
    step.conversation_ids =
        TRY(db.query_all<std::string>("SELECT id FROM conversations WHERE profile_id = ?1", profile_id));
    step.targets = TRY(collect_agent_transcript_targets(db, step.conversation_ids));
    auto const meeting_ids =
        TRY(db.query_all<std::string>("SELECT id FROM meetings WHERE profile_id = ?1", profile_id));
    // Queued ahead of the delete, so a crash between the two calls leaves a clean-up on record
    // instead of index entries that no queued row points at.
    step.cleanup_rows = TRY(queue_meeting_cleanups(db, profile_id, meeting_ids, now));
    // Meetings go in a call of their own before the conversations, so an error further down can
    // leave the meetings gone and the conversations in place. The failed "meeting_recordings"
    // report words that possibility.
    step.meetings = TRY(database::delete_meetings_by_id(db, meeting_ids));
    TRY(fault_point("erasure.after_meetings"));
    // The callback queues through `inside`, the handle the record deletion passes to it, so that
    // the queued work and the deleted rows belong together. Its row ids are appended to those of
    // the meetings; the combined list is told apart later by kind.
    TRY(delete_conversation_records(db, step.conversation_ids, [&](Db& inside) -> Result<void> {
        TRY(queue_memory_sources(inside, profile_id, step.conversation_ids, now));
        auto rows =
            TRY(queue_conversation_cleanups(inside, profile_id, step.conversation_ids, step.targets, true, now));
        step.cleanup_rows.insert(step.cleanup_rows.end(), rows.begin(), rows.end());
        return {};
    }));
    TRY(fault_point("erasure.after_commit"));
    TRY(db.execute("DELETE FROM archived_employees WHERE profile_id = ?1", profile_id));
    // VACUUM cannot run inside a transaction, so this has to follow the commit of the deletes. A
    // failure is stored rather than returned: returning it would lose the ids in `step`, and the
    // index and cloud steps would have nothing to work on.
    step.after_commit = compact_after_deletion(db);
    // The pre-profile backup holds this profile's history from before profiles existed.
    if (TRY(profiles::journal_has_step(db, profile_id, profiles::kStepProfileCreated))) {
        // The backup's removal is attempted even when compaction failed, because the call comes
        // first in the condition. Only the recording is skipped then, so the earlier error is the
        // one reported.
        if (auto removed = profiles::delete_pre_profile_backup(app); !removed && !step.after_commit)
            step.after_commit = removed.error();
    }
    return step;
}

// The id list mixes kinds, so the kind is matched as well. With ids 4, 5 and 6, of which only 5 is
// a meeting-index row, a call for that kind deletes 5 and leaves the other two queued.
Result<void> drop_rows_of_kind(Db& db, std::vector<std::int64_t> const& ids, std::string_view kind) {
    auto statement = TRY(db.prepare_cached("DELETE FROM pending_erasure_cleanup WHERE id = ?1 AND kind = ?2"));
    for (auto const id : ids)
        TRY(statement.execute(id, kind));
    return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, EraseTargetReport const& report) {
    out = nlohmann::ordered_json::object();
    // An ordered_json object keeps insertion order, so the keys come out as target, status,
    // detail. A missing detail is written as null rather than left out.
    out["target"] = report.target;
    out["status"] = report.status;
    out["detail"] = report.detail ? nlohmann::ordered_json(*report.detail) : nlohmann::ordered_json(nullptr);
}

boost::asio::awaitable<MemorySourcesErased> erase_memory_sources(AppHandle& app, auth::LockedBearer& bearer,
                                                                 AsyncMutex& lock, AsyncMutex::Guard& guard,
                                                                 std::vector<std::string> conversation_ids,
                                                                 std::string api_base) {
    MemorySourcesErased erased;
    // Leaving before the client is made keeps a profile without conversations at zero failures,
    // even when no client could be created.
    if (conversation_ids.empty()) co_return erased;
    auto made = http::HttpClient::create(app.runtime().executor());
    if (!made) {
        // Without a client no request can go out, so each conversation counts as a failure and the
        // queued rows are left untouched.
        erased.failures = conversation_ids.size();
        co_return erased;
    }
    auto client = std::move(*made);
    MemoryErasePass pass;
    std::size_t sent = 0;
    for (auto const& id : conversation_ids) {
        // The ones not sent stay queued for the retry pass, and count as failures here.
        if (!pass.may_send()) break;
        // Counted before the request and whatever its outcome, so that the subtraction after the
        // loop yields exactly the conversations that were never tried.
        ++sent;
        auto const uri = memory_source_uri(id);
        auto counts = co_await erase_memory_source_locked(app, *client, bearer, lock, guard, uri, api_base);
        if (counts) {
            erased.sources += counts->sources_deleted;
            erased.memories += counts->memories_deleted;
            // The queued row goes only after the erase succeeded. A failure to remove it is
            // ignored, since the source is gone by then and the row merely stays queued.
            auto removed = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<void> {
                TRY(db.execute("DELETE FROM pending_memory_source_erase WHERE source_uri = ?1", uri));
                return {};
            });
            (void)removed;
        } else {
            ++erased.failures;
            erasure_log().warn("[Delete] Cloud-memory source erase failed for conversation {}: {}", id,
                               counts.error().message);
            // The pass learns of the failure here, and its may_send decides at the top of the loop
            // whether another request goes out.
            pass.note_failure(counts.error());
            auto const now = system_clock().now_ms();
            auto recorded = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) {
                return record_failed_memory_erase_in_db(db, uri, now);
            });
            (void)recorded;
        }
    }
    // With 10 conversations and a pass that stops after 4 requests, 3 of them failed, this gives 3
    // + (10 - 4) = 9 failures, leaving out just the one success.
    erased.failures += conversation_ids.size() - sent;
    co_return erased;
}

// The profile id is taken by value because the coroutine frame must own it across suspensions; the
// jobs below capture it by reference.
boost::asio::awaitable<std::vector<EraseTargetReport>> erase_all_conversation_data(
    AppHandle& app, std::string profile_id, gate::ToolAuthorizationState& authorization, FullErasureOptions options) {
    // The cloud targets send as this, read before the lock: no keyring call is made under it.
    auto bearer = co_await auth::LockedBearer::read(app, profile_id);
    auto& lock = history_sync_lock(app);
    // Taken before the local step, so that other work under the same lock cannot interleave with
    // the deletion. The guard lives in this frame until the coroutine ends.
    auto guard = co_await lock.lock();
    std::vector<EraseTargetReport> reports;
    auto local = co_await database::run_db(app, JobFailureText::TaskFailure,
                                           [&](Db& db) { return erase_local(db, app, profile_id); });
    bool const local_failed = !local.has_value();
    // After a failure the lists are empty, but the index, transcript and authorization steps below
    // still run and still add their reports.
    LocalStep step = local_failed ? LocalStep{} : std::move(*local);
    if (local_failed) {
        reports.push_back(EraseTargetReport::make("local_chat_db", "failed", local.error().message));
        reports.push_back(EraseTargetReport::make(
            "meeting_recordings", "failed",
            "chat.db erase failed; some meeting recordings may have been removed before the failure"));
    } else {
        // Reported as failed although the rows are deleted: either error means that old content
        // may still be on disk, in the file's free pages, its log or the backup.
        if (step.after_commit) {
            reports.push_back(EraseTargetReport::make("local_chat_db", "failed", step.after_commit->message));
        } else {
            reports.push_back(EraseTargetReport::make(
                "local_chat_db", "ok",
                fmt::format("{} conversation(s) removed; VACUUM + WAL truncate", step.conversation_ids.size())));
        }
        // No recording file exists on this device: the records are all there is.
        reports.push_back(
            EraseTargetReport::make("meeting_recordings", "ok",
                                    fmt::format("{} recorded meeting(s) and their transcript segments removed",
                                                step.meetings.meeting_ids.size())));
    }

    auto const data_dir = app.paths().data_dir();
    Result<void> transcripts;
    Result<void> conversations;
    // Each index writes its own result to a variable outside the job, so an error in the first
    // does not stop the second. The job itself returns success, so `ran` is an error only when the
    // job could not be run to its end.
    auto ran = co_await run_blocking(app.runtime().blocking_executor(), [&]() -> Result<void> {
        transcripts = erase_transcript_index(data_dir, step.meetings.meeting_ids);
        conversations = erase_conversation_index(data_dir, step.conversation_ids);
        delete_agent_transcripts_best_effort(step.targets);
        return {};
    });
    // Both results start out as successes, so without this a job that never ran would be reported
    // as ok and its index rows would be dropped from the queue.
    if (!ran) transcripts = conversations = std::unexpected(ran.error());
    reports.push_back(transcripts
                          ? EraseTargetReport::make("transcript_search_index", "ok", std::nullopt)
                          : EraseTargetReport::make("transcript_search_index", "failed", transcripts.error().message));
    reports.push_back(conversations
                          ? EraseTargetReport::make("conversation_index", "ok", std::nullopt)
                          : EraseTargetReport::make("conversation_index", "failed", conversations.error().message));
    reports.push_back(EraseTargetReport::make(
        "cli_transcripts", "ok", fmt::format("{} agent session transcript(s) targeted", step.targets.size())));
    auto dropped = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<void> {
        // An index's rows leave the queue only if that index was erased; otherwise they stay for a
        // later attempt.
        if (transcripts) TRY(drop_rows_of_kind(db, step.cleanup_rows, kCleanupMeetingIndex));
        if (conversations) TRY(drop_rows_of_kind(db, step.cleanup_rows, kCleanupConversationIndex));
        return drop_rows_of_kind(db, step.cleanup_rows, kCleanupTranscript);
    });
    (void)dropped;

    // Needs only the profile id and nothing from the local step, so it is done even when the
    // chat.db erase failed.
    auto wiped = co_await run_blocking(app.runtime().blocking_executor(), [&]() -> Result<std::uint64_t> {
        return authorization.wipe_profile(profile_id);
    });
    reports.push_back(wiped ? EraseTargetReport::make("tool_authorization_db", "ok",
                                                      fmt::format("{} authorization record(s) removed", *wiped))
                            : EraseTargetReport::make("tool_authorization_db", "failed", wiped.error().message));
    reports.push_back(EraseTargetReport::make(
        "remote_history_schema", "delegated",
        "Use \"Wipe Remote Copy\" — needs the TavroDB project/branch and a typed database-name confirmation."));

    // With the empty lists of a failed local step, the memory erase would count no failures and
    // report ok, so both cloud targets are reported as failed here without a request.
    if (local_failed) {
        reports.push_back(EraseTargetReport::make(
            "cloud_memories", "failed", "chat.db erase failed; retained cloud memory sources were not attempted"));
        reports.push_back(EraseTargetReport::make("cloud_meeting_notes", "failed",
                                                  "chat.db erase failed; cloud meeting notes were not attempted"));
    } else {
        auto const memory =
            co_await erase_memory_sources(app, bearer, lock, guard, step.conversation_ids, options.api_base);
        auto const total = step.conversation_ids.size();
        // One failure is enough to fail the target. With 5 conversations, 3 sent and 1 of those
        // failed, the count is 1 + (5 - 3), and the text says 3 of 5.
        if (memory.failures > 0) {
            reports.push_back(EraseTargetReport::make(
                "cloud_memories", "failed",
                fmt::format("{} of {} conversation(s) could not be erased from cloud memory (service unreachable or "
                            "unauthenticated) — retained sources may remain; {} source(s) and {} derived "
                            "memory(ies) erased before the failure(s)",
                            memory.failures, total, memory.sources, memory.memories)));
        } else {
            reports.push_back(EraseTargetReport::make(
                "cloud_memories", "ok",
                fmt::format("{} retained source(s) and {} derived memory(ies) erased across {} conversation(s)",
                            memory.sources, memory.memories, total)));
        }
        auto const note_count = step.meetings.note_ids.size();
        // The bearer, lock and guard are lent as pointers into this frame, which stays alive until
        // the awaited call is done.
        auto notes = co_await meetings::erase_meeting_notes(app, profile_id, step.meetings.note_ids,
                                                            meetings::NoteDeleteOptions{.api_base = options.api_base,
                                                                                        .timers = options.timers,
                                                                                        .bearer = &bearer,
                                                                                        .lock = &lock,
                                                                                        .guard = &guard});
        auto const erased_ids = notes.erased_ids;
        // Runs after a partial success too: if 2 of 3 notes were erased, those 2 leave the queue
        // and the third stays there to be retried.
        auto gone = co_await database::run_db(app, JobFailureText::TaskFailure,
                                              [&](Db& db) { return drop_pending_note_cleanups(db, erased_ids); });
        (void)gone;
        // Tested first because the next branch accepts any failure and would blame an unreachable
        // service for a missing sign-in.
        if (notes.failed > 0 && notes.signed_out) {
            reports.push_back(EraseTargetReport::make(
                "cloud_meeting_notes", "failed",
                fmt::format("signed out of the notes service — {} of {} cloud meeting note(s) may remain", notes.failed,
                            note_count)));
        } else if (notes.failed > 0) {
            reports.push_back(EraseTargetReport::make(
                "cloud_meeting_notes", "failed",
                fmt::format("{} of {} cloud meeting note(s) could not be erased (notes service unreachable) — {} "
                            "erased before the failure(s)",
                            notes.failed, note_count, notes.erased)));
        } else {
            reports.push_back(EraseTargetReport::make("cloud_meeting_notes", "ok",
                                                      fmt::format("{} cloud meeting note(s) erased", notes.erased)));
        }
    }
    reports.push_back(
        EraseTargetReport::make("claude_agent_preferences", "delegated",
                                "Remote TavroDB memory preferences are cleared through the Claude memory tools."));
    co_return reports;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> erase_all_conversation_data_command(
    AppHandle& app, std::string profile_id, State<gate::ToolAuthorizationState> authorization_state) {
    auto reports = co_await erase_all_conversation_data(app, std::move(profile_id), *authorization_state,
                                                        FullErasureOptions{.api_base = vendor_api_origin()});
    // Each report is converted through to_json above. No step here returns an error, so a failed
    // target shows up inside the array and not as a failed command.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& report : reports)
        out.push_back(report);
    co_return out;
}

}  // namespace tavro::erasure
