#pragma once
// The push: drains the profile's outbox entries in table rank, then id, order, 500 at a time; each
// is written remotely, then removed (guarded on op and enqueued_at, so a change queued meanwhile
// stays) and its local row marked synced. A rejected entry counts an attempt and is parked at the
// fifth; a lost connection ends the push. Entries of excluded or privileged conversations stay
// queued untouched.
//
// Blocking, on the sync run's blocking thread. The DbPool mutex is taken per short local step and
// never held across a remote statement.
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "sync/remote_client.hpp"

namespace tavro::sync {

inline constexpr std::size_t kPushBatchSize = 500;
inline constexpr std::int64_t kAttemptCap = 5;
inline constexpr std::size_t kRejectionTextScalars = 500;

struct OutboxItem {
    std::int64_t id = 0;
    std::string table_name;
    std::string row_id;
    std::string op;
    std::int64_t enqueued_at = 0;
};

enum class PushOutcome { Upserted, Tombstoned, Skipped, Excluded };

// The table's place in the push order: parents before the tables that refer to them; 7 for any
// other name.
int push_rank(std::string_view table);

// Up to 500 readable entries of the profile (never NULL-owned, never parked) in push order, after
// (rank, id) `after` when given.
struct BatchCursor {
    int rank = 0;
    std::int64_t id = 0;
};
Result<std::vector<OutboxItem>> read_outbox_batch(database::Db& db, std::string_view profile_id,
                                                  std::optional<BatchCursor> after = std::nullopt);

std::expected<PushOutcome, PushError> push_outbox_item(database::DbPool& pool, RemoteClient& client,
                                                       OutboxItem const& item, std::set<std::string> const& excluded);

// Removes the entry when it still carries the batch's op and enqueued_at.
Result<void> clear_outbox_item(database::DbPool& pool, OutboxItem const& item);

// The number of entries pushed, or the error that ended the push ("push aborted on transport
// failure: {}", a local database text).
Result<std::uint64_t> push_outbox(database::DbPool& pool, std::string_view profile_id, RemoteClient& client,
                                  std::vector<std::string> const& excluded_conversation_ids,
                                  Clock const& clock = system_clock());

}  // namespace tavro::sync
