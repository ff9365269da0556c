#pragma once
// Writing one row fetched from a remote history table into "chat.db": a deletion cascades locally,
// anything else is upserted unless the local copy carries a newer row version, or the row or its
// parent has a deletion queued for the push (the local deletion wins). Applying queues nothing for
// the push, touches no search index and emits no event; a conversation or meeting deletion queues
// the index clean-up of what it removes (erasure/pending_cleanups.hpp), worked off after the run.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::sync {

class PgRows;

// The row `row` of `rows` (a SELECT * of the remote `table`), applied under the pool's mutex. A
// table outside the seven synced ones changes nothing. Errors carry the local database's text
// ("FOREIGN KEY constraint failed" when a parent is missing) or the client's conversion text.
Result<void> apply_remote_row(database::DbPool& pool, std::string const& profile_id, std::string_view table,
                              PgRows const& rows, std::size_t row);
// The same on a connection the caller holds.
Result<void> apply_remote_row_on(database::Db& db, std::string const& profile_id, std::string_view table,
                                 PgRows const& rows, std::size_t row);

Result<void> delete_conversation_local(database::Db& db, std::string const& conversation_id);
Result<void> delete_meeting_local(database::Db& db, std::string const& meeting_id);
Result<void> claim_meeting_profile(database::Db& db, std::string const& profile_id, std::string const& meeting_id);

}  // namespace tavro::sync
