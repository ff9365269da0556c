/*
 * Publishes a meeting's notes to the notes service in the background and keeps the note's id and
 * title in step with the meeting's row. The commands at the end read or store the data first and
 * then spawn a task; its outcome reaches the user as events and log lines, not as the command's
 * result. publish_task lets one publish per meeting run at a time through a slot, and publish_once
 * does the sending and stores the id. Title changes go through reconcile_tavro_notes_title, one
 * after another under a single lock.
 */
#include "meetings/notes_publishing.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/event_emitter.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "database/mapped_rows.hpp"
#include "database/sync_outbox.hpp"
#include "meetings/meeting_log.hpp"
#include "meetings/note_deletes.hpp"
#include "meetings/notes_generation.hpp"
#include "meetings/transcript_assembly.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::meetings {

namespace {

using database::Db;
using database::JobFailureText;

// Guards both the slot set and the waiting map. They must change under one lock: otherwise a
// publish could be left waiting just after the running one had looked for it and before the slot
// was given up. It is held only in plain functions, never across a co_await.
std::mutex g_publishing_mutex;
// Ids of the meetings whose slot is taken. The transparent comparison allows a lookup by
// string_view without building a string.
std::set<std::string, std::less<>> g_publishing_meetings;
// A publish asked for while one of the same meeting runs: the latest only, run after it.
std::map<std::string, NotesClientOptions, std::less<>> g_waiting_publishes;
// Raised by the two spawn functions, lowered by TaskCount when the task's body ends.
std::atomic<std::size_t> g_notes_tasks{0};

// Counted from the spawn, so a waiter never sees 0 before the task has begun.
struct TaskCount {
    TaskCount() = default;
    // A copy would lower the count a second time for one spawn, and the unsigned counter could
    // wrap below 0.
    TaskCount(TaskCount const&) = delete;
    TaskCount& operator=(TaskCount const&) = delete;
    ~TaskCount() { --g_notes_tasks; }
};

// One lock for all meetings. Being an AsyncMutex it can stay held across the database and network
// waits of a reconcile, which a std::mutex must not.
AsyncMutex& title_reconcile_lock() {
    static AsyncMutex lock;
    return lock;
}

constexpr auto kPublishJob = JobFailureText::TaskFailure;

// Reads the action items back from the stored JSON. Missing or malformed data gives an empty list,
// so a publish goes on without them.
std::vector<std::string> stored_action_items(std::optional<std::string> const& structured) {
    if (!structured) return {};
    auto document = parse_strict(*structured);
    if (!document || !document->root().is_object()) return {};
    auto const& root = document->root();
    auto member = root.find("action_items");
    // structured_notes_text writes actionItems; action_items is taken too and goes first when both
    // are there.
    if (member == root.end()) member = root.find("actionItems");
    if (member == root.end() || !member->is_array()) return {};
    std::vector<std::string> items;
    for (auto const& item : *member) {
        // One item that is not a string empties the whole list: "a" and 3 give no items, not just
        // "a".
        if (!item.is_string()) return {};
        items.push_back(item.get<std::string>());
    }
    return items;
}

boost::asio::awaitable<Result<std::string>> read_transcript(AppHandle& app, std::string const& meeting_id) {
    // The job captures locals by reference. That holds because it is awaited here, which keeps
    // this frame and the caller's `meeting_id` alive until it ends.
    auto segments =
        co_await database::run_db(app, kPublishJob, [&](Db& db) { return select_transcript_segments(db, meeting_id); });
    auto read_segments = CO_TRY(std::move(segments));
    auto assignments = co_await database::run_db(
        app, kPublishJob, [&](Db& db) { return select_meeting_speaker_assignments(db, meeting_id); });
    auto read_assignments = CO_TRY(std::move(assignments));
    co_return assemble_transcript(read_segments, read_assignments);
}

// The profile that owns the meeting; the lookup takes the shared connection's lock, so it waits on
// the blocking pool and never on a run-time worker.
boost::asio::awaitable<Result<std::string>> meeting_owner(AppHandle& app, std::string const& meeting_id) {
    co_return co_await run_blocking(app.runtime(), [&] { return profiles::profile_id_for_meeting(app, meeting_id); });
}

// The title is not part of it: publish_once takes that from the row when it sends.
struct PublishContent {
    std::string notes;
    std::vector<std::string> action_items;
    std::string transcript;
};

// What a waiting publish sends: the meeting's notes as they are stored when its turn comes.
boost::asio::awaitable<Result<std::optional<PublishContent>>> stored_content(AppHandle& app,
                                                                             std::string const& meeting_id) {
    auto read = co_await database::run_db(app, kPublishJob, [&](Db& db) { return select_meeting(db, meeting_id); });
    auto meeting = CO_TRY(std::move(read));
    // An empty optional is no error: the meeting or its notes are gone, and publish_task passes
    // over this turn.
    if (!meeting || !meeting->notes_markdown) co_return std::optional<PublishContent>();
    auto transcript = co_await read_transcript(app, meeting_id);
    auto text = CO_TRY(std::move(transcript));
    co_return PublishContent{*meeting->notes_markdown, stored_action_items(meeting->notes_struct_json),
                             std::move(text)};
}

// Gives the slot up unless a publish waits for it; the waiting one's options then keep it.
std::optional<NotesClientOptions> pass_slot_on(std::string const& meeting_id) {
    std::lock_guard lock(g_publishing_mutex);
    if (auto waiting = g_waiting_publishes.find(meeting_id); waiting != g_waiting_publishes.end()) {
        // The id stays in g_publishing_meetings here, so the caller still owns the slot and has to
        // call again after this publish.
        auto options = std::move(waiting->second);
        g_waiting_publishes.erase(waiting);
        return options;
    }
    g_publishing_meetings.erase(meeting_id);
    return std::nullopt;
}

// True when the slot is taken for this publish; else it is left waiting (replacing one that already
// waited) for the publish in progress.
bool claim_or_wait(std::string const& meeting_id, NotesClientOptions const& options) {
    std::lock_guard lock(g_publishing_mutex);
    // Taking the slot is a single insert: of two tasks arriving together, just one sees `second`
    // as true.
    if (g_publishing_meetings.emplace(meeting_id).second) return true;
    // Only the options are kept. The notes the waiting task was given are dropped, and
    // stored_content reads the row later, so notes must be stored before their publish is spawned.
    g_waiting_publishes.insert_or_assign(meeting_id, options);
    return false;
}

boost::asio::awaitable<void> publish_once(AppHandle& app, std::string const& meeting_id, PublishContent content,
                                          NotesClientOptions const& options) {
    // This read, made before the request, is the baseline for the steps below: its title is the
    // one sent, and its note id is the one that gets replaced. The caller must hold the meeting's
    // slot, or two publishes could start from the same old id and each leave a note behind.
    auto read = co_await database::run_db(app, kPublishJob, [&](Db& db) { return select_meeting(db, meeting_id); });
    if (!read) {
        meeting_log().warn("[meeting] tavro-notes publish skipped for {}: select_meeting failed: {}", meeting_id,
                           read.error().message);
        co_return;
    }
    // The meeting was deleted before its turn, so nothing is sent.
    if (!*read) co_return;
    auto const& meeting = **read;
    auto text = build_publish_content(content.notes, content.action_items, content.transcript);
    auto const profile_id = co_await meeting_owner(app, meeting_id);
    if (!profile_id) {
        meeting_log().warn("[meeting] tavro-notes publish skipped: {}", profile_id.error().message);
        co_return;
    }
    auto published = co_await publish_meeting_notes(app, *profile_id, meeting.title, std::move(text), options);
    if (!published) {
        auto const& error = published.error();
        // A profile that is not signed in is an expected state: it is logged as info and sends no
        // event. The other two kinds tell the user, with a status only when the server gave one.
        switch (error.kind) {
            case PublishError::Kind::NotAuthenticated:
                meeting_log().info("[meeting] tavro-notes publish skipped for {} (not authenticated)", meeting_id);
                break;
            case PublishError::Kind::Message:
                meeting_log().warn("[meeting] tavro-notes publish failed for {}: {}", meeting_id, error.text);
                emit_notes_publish_failed(app, meeting_id, std::nullopt, error.text);
                break;
            case PublishError::Kind::Server:
                meeting_log().warn("[meeting] tavro-notes publish failed for {} with {} after retries", meeting_id,
                                   error.status);
                emit_notes_publish_failed(app, meeting_id, error.status, error.text);
                break;
        }
        co_return;
    }
    auto const& note_id = *published;
    // Stored before the old note is deleted. If this fails, the function returns early, and the
    // row still points to a note that has not been removed.
    auto stored = co_await database::run_db(
        app, kPublishJob, [&](Db& db) { return set_meeting_tavro_notes_id_record(db, meeting_id, note_id); });
    if (!stored) {
        meeting_log().warn("[meeting] persist tavro-notes id failed for {}: {}", meeting_id, stored.error().message);
        co_return;
    }
    if (!*stored) {
        // The meeting was deleted while its notes went out: the deletion could not reach a note it
        // did not know of, so the publish takes its own note back.
        meeting_log().info("[meeting] meeting {} was deleted during its tavro-notes publish; deleting the new note",
                           meeting_id);
        // The id comes from the service's reply, so its form is checked before it goes into a
        // deletion.
        if (is_note_uuid(note_id)) spawn_tavro_note_deletes_best_effort(app, *profile_id, {note_id});
        co_return;
    }
    // The replaced note would otherwise stay where no deletion or erasure reaches it.
    if (meeting.tavro_notes_id && *meeting.tavro_notes_id != note_id && is_note_uuid(*meeting.tavro_notes_id))
        spawn_tavro_note_deletes_best_effort(app, *profile_id, {*meeting.tavro_notes_id});
    co_await emit_meeting_status_by_id(app, meeting_id);
    auto emitted =
        app.events().emit(kNotesPublishedEvent, nlohmann::json{{"meetingId", meeting_id}, {"tavroNotesId", note_id}});
    // A lost event is only logged; the note is out and its id stored, and the title check below
    // must still run.
    if (!emitted) {
        meeting_log().warn("[meeting] emit meeting://notes-published failed for {}: {}", meeting_id,
                           emitted.error().message);
    }
    // Catches a rename made during the upload. On a first publish the row has no note id yet, so
    // update_meeting_title starts no reconcile: "Plan" is sent, the row becomes "Plan B", and only
    // this comparison notices.
    auto again = co_await database::run_db(
        app, kPublishJob, [&](Db& db) { return get_meeting_title_and_tavro_notes_id(db, meeting_id); });
    if (again && *again && (*again)->first != meeting.title)
        spawn_reconcile_tavro_notes_title(app, meeting_id, options);
}

boost::asio::awaitable<void> publish_task(AppHandle& app, std::string meeting_id, std::string notes,
                                          std::vector<std::string> action_items, std::string transcript,
                                          NotesClientOptions options) {
    // Lives as long as the task's body, so a publish also counts while it works through the
    // waiting ones.
    TaskCount const counted;
    // The arguments are taken by value because the task outlives the call that spawned it; `app`
    // is a reference and must outlive the task.
    if (!claim_or_wait(meeting_id, options)) {
        meeting_log().info("[meeting] tavro-notes publish for {} waits for the one in progress", meeting_id);
        co_return;
    }
    co_await publish_once(app, meeting_id,
                          PublishContent{std::move(notes), std::move(action_items), std::move(transcript)}, options);
    // The loop ends once pass_slot_on finds nobody waiting and gives the slot up. Publishes asked
    // for during one run collapse into one: with three requests during a long upload, a single
    // further publish follows, with the last request's options.
    while (auto waiting = pass_slot_on(meeting_id)) {
        auto content = co_await stored_content(app, meeting_id);
        // A failed read skips this turn but stays in the loop, since leaving it here would keep
        // the slot taken.
        if (!content) {
            meeting_log().warn("[meeting] waiting tavro-notes publish skipped for {}: {}", meeting_id,
                               content.error().message);
        } else if (*content) {
            co_await publish_once(app, meeting_id, std::move(**content), *waiting);
        }
    }
}

}  // namespace

PublishGuard::~PublishGuard() {
    // A guard without an id owns no slot and must not free one.
    if (!m_meeting_id) return;
    std::lock_guard lock(g_publishing_mutex);
    g_publishing_meetings.erase(*m_meeting_id);
}

std::optional<PublishGuard> claim_publish_slot(std::string_view meeting_id) {
    std::lock_guard lock(g_publishing_mutex);
    // Unlike claim_or_wait, a refused caller is not left waiting; it gets an empty optional and
    // decides for itself.
    if (!g_publishing_meetings.emplace(meeting_id).second) return std::nullopt;
    return std::optional<PublishGuard>(std::in_place, std::string(meeting_id));
}

// The answer can be out of date as soon as the lock is released, so it suits an early refusal, not
// a claim.
bool publish_slot_is_held(std::string_view meeting_id) {
    std::lock_guard lock(g_publishing_mutex);
    return g_publishing_meetings.contains(meeting_id);
}

void emit_notes_publish_failed(AppHandle& app, std::string const& meeting_id, std::optional<std::uint16_t> status,
                               std::string_view body) {
    // Cut at a whole UTF-8 character, because half a character could not be written as JSON text.
    auto const cut = body.substr(0, unicode::utf8_prefix_length(body, kPublishFailureBodyBytes));
    // `status` is present in each payload and null when no server answered with one, so listeners
    // need not test for the key.
    nlohmann::json payload{{"meetingId", meeting_id}, {"status", nullptr}, {"body", std::string(cut)}};
    if (status) payload["status"] = *status;
    auto emitted = app.events().emit(kNotesPublishFailedEvent, payload);
    if (!emitted)
        meeting_log().warn("[meeting] emit notes-publish-failed for {}: {}", meeting_id, emitted.error().message);
}

Result<bool> set_meeting_tavro_notes_id_record(Db& db, std::string_view meeting_id, std::string_view note_id) {
    auto const changed = TRY(db.execute("UPDATE meetings SET tavro_notes_id = ?1, updated_at = ?2 WHERE id = ?3",
                                        note_id, database::database_now_ms(system_clock()), meeting_id));
    // No row has this id. False tells publish_once that the meeting was deleted, and returning
    // here avoids marking a missing row for sync.
    if (changed == 0) return false;
    TRY(database::mark_sync_upsert(db, database::kSyncTableMeetings, meeting_id));
    return true;
}

Result<std::optional<std::pair<std::string, std::optional<std::string>>>> get_meeting_title_and_tavro_notes_id(
    Db& db, std::string_view meeting_id) {
    using Found = std::pair<std::string, std::optional<std::string>>;
    // Two levels of absence: an empty outer optional means no such meeting, an empty inner one a
    // meeting without a note id.
    auto statement = TRY(db.prepare_cached("SELECT title, tavro_notes_id FROM meetings WHERE id = ?1"));
    TRY(statement.bind_all(meeting_id));
    return database::first_mapped_row(statement, [](database::Statement const& row) -> Result<Found> {
        auto title = TRY(row.get<std::string>(0));
        auto note_id = TRY(row.get<std::optional<std::string>>(1));
        return Found{std::move(title), std::move(note_id)};
    });
}

void spawn_tavro_notes_publish(AppHandle& app, std::string meeting_id, std::string notes,
                               std::vector<std::string> action_items, std::string transcript,
                               NotesClientOptions options) {
    // Raised before the spawn, since the task may start on another thread and finish before spawn
    // returns.
    ++g_notes_tasks;
    app.runtime().spawn(publish_task(app, std::move(meeting_id), std::move(notes), std::move(action_items),
                                     std::move(transcript), std::move(options)),
                        "notes publish");
}

boost::asio::awaitable<void> reconcile_tavro_notes_title(AppHandle& app, std::string meeting_id,
                                                         NotesClientOptions options) {
    // Locked before the title is read. After renames to "A" and then "B", whichever task runs
    // second reads "B"; with the read outside the lock, an older title could be sent last and stay
    // on the note.
    auto guard = co_await title_reconcile_lock().lock();
    auto read = co_await database::run_db(app, kPublishJob,
                                          [&](Db& db) { return get_meeting_title_and_tavro_notes_id(db, meeting_id); });
    if (!read) {
        meeting_log().warn("[meeting] tavro-notes title reconcile skipped for {}: {}", meeting_id,
                           read.error().message);
        co_return;
    }
    // Without a meeting or a note id there is nothing to rename; a publish still to come sends the
    // current title itself.
    if (!*read || !(*read)->second) co_return;
    auto const profile_id = co_await meeting_owner(app, meeting_id);
    if (!profile_id) {
        meeting_log().warn("[meeting] tavro-notes title reconcile skipped: {}", profile_id.error().message);
        co_return;
    }
    auto updated =
        co_await update_meeting_note_title(app, *profile_id, *(*read)->second, (*read)->first, std::move(options));
    if (updated) co_return;
    if (updated.error().kind == PublishError::Kind::NotAuthenticated) {
        meeting_log().info("[meeting] tavro-notes title reconcile skipped for {} (not authenticated)", meeting_id);
    } else {
        meeting_log().warn("[meeting] tavro-notes title reconcile failed for {}: {}", meeting_id,
                           updated.error().into_message());
    }
}

void spawn_reconcile_tavro_notes_title(AppHandle& app, std::string meeting_id, NotesClientOptions options) {
    // The lambda captures nothing on purpose: parameters move into the coroutine's frame, while
    // captures would die with the lambda object when this function returns.
    auto task = [](AppHandle& app, std::string meeting_id, NotesClientOptions options) -> boost::asio::awaitable<void> {
        TaskCount const counted;
        co_await reconcile_tavro_notes_title(app, std::move(meeting_id), std::move(options));
    };
    ++g_notes_tasks;
    app.runtime().spawn(task(app, std::move(meeting_id), std::move(options)), "title reconcile");
}

// Covers tasks that are spawned but not yet started, title reconciles included.
std::size_t notes_tasks_in_flight() { return g_notes_tasks.load(); }

// ---- Commands ----

Command<void> republish_meeting_to_tavro_notes(AppHandle& app, std::string meeting_id) {
    // Only an early answer for the user. A publish that starts after this check is no problem, as
    // publish_task claims the slot itself and waits if it is taken.
    if (publish_slot_is_held(meeting_id)) {
        co_return fail(ErrorKind::Busy,
                       "A publish is already in progress for this meeting. Hold on a moment and try again.");
    }
    auto read = co_await database::run_db(app, kPublishJob, [&](Db& db) { return select_meeting(db, meeting_id); });
    auto meeting = CO_TRY(std::move(read));
    if (!meeting) co_return fail(ErrorKind::NotFound, "meeting not found");
    if (!meeting->notes_markdown) co_return fail(ErrorKind::InvalidInput, "meeting has no notes yet");
    auto items = stored_action_items(meeting->notes_struct_json);
    auto transcript = co_await read_transcript(app, meeting_id);
    auto text = CO_TRY(std::move(transcript));
    // The command returns once the task is spawned; success or failure of the upload follows as an
    // event.
    spawn_tavro_notes_publish(app, meeting_id, *meeting->notes_markdown, std::move(items), std::move(text));
    co_return Result<void>{};
}

Command<void> update_meeting_title(AppHandle& app, std::string id, std::string title) {
    // One job does the update, the sync mark and the look at the note id, and its result says
    // whether there is a note to rename.
    auto job = co_await database::run_db(app, kPublishJob, [&](Db& db) -> Result<bool> {
        TRY(db.execute("UPDATE meetings\nSET title = ?1, updated_at = ?2\nWHERE id = ?3", title,
                       database::database_now_ms(system_clock()), id));
        TRY(database::mark_sync_upsert(db, database::kSyncTableMeetings, id));
        auto const found = TRY(get_meeting_title_and_tavro_notes_id(db, id));
        return found && found->second.has_value();
    });
    auto const published = CO_TRY(std::move(job));
    co_await emit_meeting_status_by_id(app, id);
    // Spawned after the new title is stored, because the reconcile is given only the id and reads
    // the title from the row.
    if (published) spawn_reconcile_tavro_notes_title(app, id);
    co_return Result<void>{};
}

Command<JsonAnswer> generate_meeting_notes_with(AppHandle& app, Completer& completer, std::string meeting_id,
                                                std::string model, std::string template_prompt,
                                                std::vector<std::string> vocabulary, NotesClientOptions options) {
    auto read = co_await read_transcript(app, meeting_id);
    auto transcript = CO_TRY(std::move(read));
    if (unicode::trim(transcript).empty()) co_return fail(ErrorKind::InvalidInput, "no transcript to summarize");
    // Looked up before the model runs, so a meeting without a known owner fails before any tokens
    // are spent.
    auto profile_id = co_await meeting_owner(app, meeting_id);
    if (!profile_id) co_return fail(std::move(profile_id).error());
    NotesPass const pass{completer, app, std::move(model), *profile_id, std::move(vocabulary)};
    // `transcript` is copied because the publish below sends it too; `pass` lives in this frame
    // until the generation ends.
    auto generated = co_await generate_notes(pass, transcript, std::move(template_prompt));
    auto notes = CO_TRY(std::move(generated));
    auto const structured = structured_notes_text(notes.structured);
    auto stored = co_await database::run_db(
        app, kPublishJob, [&](Db& db) { return set_meeting_notes_record(db, meeting_id, notes.markdown, structured); });
    // Must succeed before the spawn below: a publish that has to wait sends what the row holds,
    // not the text passed to it.
    CO_TRY(std::move(stored));
    co_await emit_meeting_status_by_id(app, meeting_id);
    spawn_tavro_notes_publish(app, meeting_id, notes.markdown, notes.structured.action_items, transcript,
                              std::move(options));
    co_return JsonAnswer(notes);
}

Command<JsonAnswer> generate_meeting_notes(AppHandle& app, std::string meeting_id, std::string model,
                                           std::string template_prompt, std::vector<std::string> vocabulary) {
    // Lives in this coroutine's frame. The co_await below is what keeps it alive while the other
    // coroutine uses it by reference; handing back the awaitable itself would leave that reference
    // dangling.
    ModelCompleter completer;
    co_return co_await generate_meeting_notes_with(app, completer, std::move(meeting_id), std::move(model),
                                                   std::move(template_prompt), std::move(vocabulary));
}

}  // namespace tavro::meetings
