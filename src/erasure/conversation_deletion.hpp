#pragma once
// Deleting conversations and clearing their history, as the page's commands do it: one database
// job (its outcome is the command's), then the clean-ups that job left in the pending clean-up
// table, then the cloud memory erase in the background.
//
// Every command here holds the history-sync lock for its job and its clean-ups, so no sync pull
// can bring back rows being deleted. A compaction (VACUUM, checkpoint) that fails after the commit
// no longer skips the clean-ups: they run, and the command answers the compaction's error.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::erasure {

// Runs inside the deleting transaction, after the tombstones and before the deletes.
using InsideDeletion = std::function<Result<void>(database::Db&)>;

// The conversations with every dependent row, in one IMMEDIATE transaction: tombstones for their
// events, messages, drafts and rows first (while the rows exist), then the deletes. Answers the
// conversation rows deleted; a failure rolls everything back, tombstones included.
Result<std::int64_t> delete_conversation_records(database::Db& db, std::vector<std::string> const& ids,
                                                 InsideDeletion const& inside = {},
                                                 Clock const& clock = system_clock());

// Empties one conversation and keeps it: messages, events, their evaluation signals, retained
// tool results and input history, with a tombstone for each message and event.
Result<void> clear_conversation_history_records(database::Db& db, std::string const& conversation_id,
                                                InsideDeletion const& inside = {}, Clock const& clock = system_clock());

// The commands.
boost::asio::awaitable<Result<void>> delete_conversation_command(AppHandle& app, std::string profile_id,
                                                                 std::string id);
boost::asio::awaitable<Result<void>> clear_conversation_history_command(AppHandle& app, std::string profile_id,
                                                                        std::string conversation_id);
boost::asio::awaitable<Result<void>> clear_all_history_command(AppHandle& app, std::string profile_id);
boost::asio::awaitable<Result<std::int64_t>> delete_conversations_by_employee_command(AppHandle& app,
                                                                                      std::string profile_id,
                                                                                      std::string employee_id);

}  // namespace tavro::erasure
