#pragma once
// Removing a profile from this device: one resumable workflow. It stops what the profile runs here
// (agent sessions, terminals), revokes what it holds at the vendor (leases, API keys, its sign-in
// session) and, once every revocation is confirmed or the user forces it, purges the profile's
// data and credentials and deletes its row. Each completed step is journaled after it happened,
// so a run after a deferral, an error or a kill skips what is done and repeats the rest; every
// step is safe to repeat.
//
// Failures come in three kinds: revocations that fail are counted (keys and session queued for
// later) and defer the removal unless it is forced; a terminal, queue, journal or database failure
// ends the run with its message; the runtime stop, audit entries and events never change the
// outcome. From its first step until its row is gone the profile is `removing`.
//
// Threads: a task of the run-time; database, keyring and file work goes to the blocking pool,
// each database step holding the pool's lock only for its statements. Removals never overlap
// (removal_mutex). The purge holds the history-sync lock around the rows of "chat.db" only, then
// the pool's lock per step; no keyring call is made under it.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro {

class AppHandle;
class AsyncMutex;

namespace profiles {

inline constexpr std::string_view kRemovalDeferred =
    "Tavro could not confirm this profile's revocations. Removal stays pending and retries automatically.";

// The journal of a removal, in the order a run writes it (kRemovalAgentsStopped and
// kRemovalPurged are in profiles.hpp).
inline constexpr std::string_view kRemovalForced = "removal_forced";
inline constexpr std::string_view kRemovalLeasesRevoked = "removal_leases_revoked";
inline constexpr std::string_view kRemovalKeysRevoked = "removal_keys_revoked";
inline constexpr std::string_view kSessionRevokedPrecise = "session_revoked_precise";

// The vendor key of "polymarket-clob", purged with the profile.
inline constexpr std::string_view kPolymarketProvider = "polymarket-clob";

// The page's removal and a start-up resume share it: two removals never interleave.
AsyncMutex& removal_mutex();

// The workflow. `remove_anyway` forces this run and, through the journal, every later one.
boost::asio::awaitable<Result<void>> remove_profile(AppHandle& app, std::string profile_id, bool remove_anyway,
                                                    std::string api_base, Clock const& clock = system_clock());

// The profile's local data and credentials: what comes before its rows (the migration's leftovers,
// gate, messaging), its rows under the history-sync lock, then its store entries and keyring
// entries with the lock let go. The first failing step ends it with that step's message; a
// second call repeats it all.
boost::asio::awaitable<Result<void>> purge_profile(AppHandle& app, database::DbPool& pool, std::string profile_id);

// The command: null, or the workflow's message.
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_remove_from_device_command(AppHandle& app,
                                                                                           std::string profile_id,
                                                                                           bool remove_anyway);

}  // namespace profiles
}  // namespace tavro
