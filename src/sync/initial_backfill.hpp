#pragma once
// The first run toward a scope queues every row of the profile in the seven synced tables, so rows
// written before the profile first synced there (or before a wipe) reach the remote copy too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::sync {

// 0 at once when the scope was back-filled before; else queues every row (excluded conversations
// skipped in "conversations" and "thread_drafts" only), sets the scope's seven flags and answers
// the count. No transaction: a failure leaves what was queued and the flags unset. Blocking; the
// caller holds the shared connection for the whole call.
Result<std::int64_t> enqueue_initial_backfill_for_profile(database::Db& db, std::string_view profile_id,
                                                          std::string_view scope,
                                                          std::vector<std::string> const& excluded_conversation_ids,
                                                          Clock const& clock = system_clock());

}  // namespace tavro::sync
