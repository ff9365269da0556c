#pragma once
// What the deletion commands share: the owner check, the linked meetings' ids, the compaction
// whose failure no longer stops the clean-ups, and the clean-ups after the job.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "database/linked_meetings.hpp"
#include "erasure/pending_cleanups.hpp"

namespace tavro::erasure {

struct DeletionOutcome {
    std::vector<std::string> conversation_ids;
    std::int64_t deleted = 0;
    database::LinkedMeetingErasure meetings;
    std::vector<std::int64_t> cleanup_rows;
    std::optional<Error> compaction;  // the compaction's failure, after the commit

    Result<void> compaction_result() const {
        if (compaction) return fail(*compaction);
        return {};
    }
};

// "Query returned no rows" unless the profile owns the conversation.
Result<void> check_conversation_owner(database::Db& db, std::string const& conversation_id,
                                      std::string const& profile_id);

// The meetings whose agent_conversation_id is one of the conversations, whoever owns them.
Result<std::vector<std::string>> linked_meeting_ids(database::Db& db, std::vector<std::string> const& conversation_ids);

// VACUUM and TRUNCATE checkpoint of "chat.db"; the failure, if any.
std::optional<Error> compact_after_deletion(database::Db& db);

// The application's history-sync lock (a lock of this process when none is registered).
AsyncMutex& history_sync_lock(AppHandle& app);

// The job's clean-up rows, then the memory sources' erase in the background.
boost::asio::awaitable<void> finish_deletion(AppHandle& app, std::string const& profile_id,
                                             DeletionOutcome const& outcome, CleanupOptions options);

}  // namespace tavro::erasure
