#pragma once
// Taking a profile's records off this device and closing its registry entry: the rows of
// "chat.db" stage by stage, the search-index entries, the profile's entries in the store files,
// the registry row, the next active profile, and the owner ids records still name after their
// profile left the registry.
//
// Only this device: no tombstone of its own is written and the profile's queued sync entries are
// deleted, so nothing of it is pushed to the remote copy afterwards.
//
// Threads: the blocking operations run on the blocking pool; each database step holds the pool's
// lock for its own statements only (purge_profile_data for all its stages). None takes the
// history-sync lock: the removal and the start-up reconciliation hold it around purge_profile_data
// and the index clean-up. purge_profile_flat_store_entries deletes keyring entries, so it is never
// called under that lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "profiles/profiles.hpp"

namespace tavro {

class AppHandle;

namespace profiles {

// Every sync scope of the profile begins with "v2|{length of the id in bytes}:{id}|", and no
// scope of another profile does.
std::string profile_scope_prefix(std::string_view profile_id);

struct PurgedRecords {
    std::vector<std::string> conversation_ids;  // in the database's order
    std::vector<std::string> meeting_ids;       // the linked ones first, then the profile's own
    bool operator==(PurgedRecords const&) const = default;
};

// Every row of the profile in "chat.db", in this order, each statement committing by itself:
// the meetings linked to its conversations (whoever owns them), its own meetings (one transaction
// each), input history, thread skills and their override state, provider-session lifecycle and
// thread-bound runtime sessions of its conversations, the conversations (their messages, events,
// plans and artifacts follow by cascade), runtime sessions, runs, archived employees, queued sync
// entries (the meetings' tombstones included), pending memory-source erases, sync cursors. One
// hold of the pool's lock. A failing stage ends it with "purge stage {stage}: {error}"; earlier
// stages stay done and a second call finishes the rest. Any id, registered or not. Blocking.
Result<PurgedRecords> purge_profile_data(database::DbPool& pool, std::string_view profile_id);

// VACUUM and a TRUNCATE checkpoint after a purge; failures and a log kept by a reader are only
// logged. Blocking.
void compact_after_purge(database::DbPool& pool);

// The search indexes' entries of those conversations and meetings; never fails.
boost::asio::awaitable<void> delete_index_chunks(AppHandle& app, PurgedRecords records);

// The profile's tool sets, phone-bridge folders and chat sharing in "settings.json", its
// model-provider settings in "provider-settings.json" and its hosted-MCP client id and token
// expiry in "mcp-oauth.json", each deleted and saved in turn (the store's error ends it), then its
// cached remote connection strings.
boost::asio::awaitable<Result<void>> purge_profile_flat_store_entries(AppHandle& app, std::string profile_id);

// After an account-wide sign-out, every other profile of the account that is not being removed
// itself becomes needs_reauth; then the row goes (its journal with it). Not one transaction; a
// row already gone is no error. Blocking.
Result<void> finalize_profile_registry_removal(database::Db& db, Profile const& profile, bool account_wide);

// The first ready profile in list order, else the first needs_reauth one, becomes active; with
// neither, no profile is active. The profiles of `signed_out_account` (an account-wide sign-out
// about to mark them) count as needs_reauth already, since the choice comes before the marking.
// Blocking.
Result<void> select_replacement_profile(AppHandle const& app, database::DbPool& pool,
                                        Clock const& clock = system_clock(),
                                        std::optional<std::string> const& signed_out_account = std::nullopt);

// Distinct non-NULL owners of conversations and meetings that are not in the registry.
Result<std::vector<std::string>> unregistered_owner_ids(database::Db& db);

// The copy of the history from before profiles, which only the migration's profile shares, and a
// partial copy a kill left. Missing files are no error. Blocking.
Result<void> delete_pre_profile_backup(AppHandle const& app);

}  // namespace profiles
}  // namespace tavro
