#include "meetings/meeting_deletion_command.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "database/db_jobs.hpp"
#include "database/history_sync_lock.hpp"
#include "database/meeting_deletion.hpp"
#include "meetings/note_deletes.hpp"
#include "search/transcript_index.hpp"

namespace tavro::meetings {

namespace {

using database::Db;

AsyncMutex& history_sync_lock(AppHandle& app) {
    static AsyncMutex fallback;  // a handle without the shell's registry (tests of other areas)
    auto shared = app.states().get<database::HistorySyncLock>();
    return shared ? static_cast<AsyncMutex&>(**shared) : fallback;
}

}  // namespace

Command<void> delete_meeting(AppHandle& app, std::string profile_id, std::string id) {
    // Nothing: no such meeting of this profile. Otherwise the note ids of the deleted meeting.
    using Deleted = std::optional<std::vector<std::string>>;
    Result<Deleted> job = Deleted();
    {
        auto guard = co_await history_sync_lock(app).lock();
        job = co_await database::run_db(app, database::JobFailureText::TaskFailure, [&](Db& db) -> Result<Deleted> {
            auto const meeting = TRY(select_meeting_for_profile(db, profile_id, id));
            if (!meeting) return Deleted();
            auto note_ids = TRY(database::collect_meeting_note_ids(db, {id}));
            TRY(database::delete_meeting_record(db, id));
            return Deleted(std::move(note_ids));
        });
    }
    auto deleted = CO_TRY(std::move(job));
    if (deleted) {
        spawn_tavro_note_deletes_best_effort(app, profile_id, std::move(*deleted));
        // The index has a connection of its own; a failure there leaves chunks nobody can reach.
        (void)co_await run_blocking(app.runtime().blocking_executor(), [&]() -> Result<void> {
            auto index = TRY(search::open_transcript_db(app.paths().data_dir()));
            return search::delete_meeting_chunks(index, id);
        });
    }
    (void)app.events().emit(kMeetingDeletedEvent, nlohmann::json{{"meetingId", id}});
    co_return Result<void>{};
}

}  // namespace tavro::meetings
