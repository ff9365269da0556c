#pragma once
// The first profile of an installation from before profiles, and the start-up reconciliation
// that every later call runs instead.
//
// An installation from before profiles has profile-less vendor tokens, ownerless rows in
// "chat.db" and account-wide state of other areas. The migration backs the database up once,
// verifies the signed-in account and its workspace at the vendor, creates the profile together
// with its "profile_created" journal step, moves the credentials and account-wide state into it,
// gives it every ownerless record and makes it ready and active. Each stage is journaled, so a
// run that stops anywhere is finished by the next call and never started over.
//
// Threads: the operations marked blocking do keyring, file or database work and run on the
// blocking pool (never under the pool's lock); the rest are tasks of the run-time that hand that
// work to the blocking pool. Calls of the command are serialised by one process-wide lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "database/forward.hpp"
#include "profiles/profiles.hpp"

namespace tavro {

class AppHandle;
class AsyncMutex;
class Clock;

namespace profiles {

inline constexpr std::string_view kBackupFileName = "chat.db.pre-profiles.bak";
// The journal of the migration, in the order a run reaches its steps.
inline constexpr std::string_view kStepProfileCreated = "profile_created";
inline constexpr std::string_view kStepCredentialsCopied = "credentials_copied";
inline constexpr std::string_view kStepLocalRowsAssigned = "local_rows_assigned";
inline constexpr std::string_view kStepMigrationComplete = "migration_complete";

inline constexpr std::chrono::milliseconds kVerificationTimeLimit{15'000};
inline constexpr std::string_view kWorkspaceMissing =
    "The signed-in account no longer belongs to its selected workspace";

// The moves of a migration its journal does not hold yet: the account-wide state, then the
// ownerless records, into the profile. A removal of a first profile still migrating takes them,
// or the next start would migrate them back into a new profile.
boost::asio::awaitable<Result<void>> move_unmoved_legacy_items(AppHandle& app, database::DbPool& pool,
                                                               Profile const& profile, Clock const& clock);

// The first profile, in list order, journaled "profile_created" but not "migration_complete"
// and not being removed (its removal, not the migration, decides its fate).
// Blocking.
Result<std::optional<Profile>> inaugural_profile(database::DbPool& pool, std::vector<Profile> const& profiles);

// Copies "chat.db" to kBackupFileName beside it, once: nothing when a backup exists or there is no
// database. "could not create pre-profile database backup: {}" when the copy fails. The checkpoint and the
// copy happen under one hold of the pool's lock, so no commit lands between them; the copy goes to
// a temporary name, is synced and then renamed, so a kill never leaves a torn backup under the
// final name. Blocking.
Result<void> ensure_backup(AppHandle const& app, database::DbPool& pool, Clock const& clock);

// Who the profile-less session belongs to, and its default workspace, from "/auth/me" and
// "/organizations" at `api_base`, sent through the profile-less session's bearer request with a
// client of its own (each request at most kVerificationTimeLimit).
boost::asio::awaitable<Result<CreateProfileInput>> fetch_verified_identity(AppHandle& app, std::string api_base);

// The profile and its "profile_created" step in one transaction: both or neither. Blocking.
Result<Profile> create_journaled_profile(database::DbPool& pool, CreateProfileInput const& input, std::int64_t now);

// Ready, active, then "migration_complete". Blocking; repeating it is harmless.
Result<void> complete_migration(AppHandle const& app, database::DbPool& pool, std::string_view profile_id,
                                std::int64_t now);

// ---- Start-up reconciliation (profiles exist, none is migrating) ----

// A provisioning profile whose sign-in never stored both tokens is discarded once this old.
inline constexpr std::int64_t kProvisioningGraceSeconds = 900;

// Brings each profile's state in line with its two token slots (see the .cpp); answers the ids of
// the profiles in state removing, in list order. An unreadable slot (a locked keyring included)
// ends it with the store's message: nothing is ever marked or discarded on a failed read.
// Blocking.
Result<std::vector<std::string>> reconcile_local_profile_states(AppHandle const& app, database::DbPool& pool,
                                                                std::vector<Profile> const& profiles, std::int64_t now);

// Gives an installation whose active id is unset, or names no registered profile, an active
// profile: the first ready or needs_reauth one journaled "profile_created", else the oldest.
// Profile-less tokens still stored move into it only when "/auth/me" with them answers the
// profile's own account.
boost::asio::awaitable<Result<void>> adopt_stranded_migration(AppHandle& app, database::DbPool& pool,
                                                              std::string api_base, Clock const& clock);

// Each of the ids (the removing profiles reconciliation answered) goes through remove_profile again,
// unforced unless its journal says so, one after the other; a removal still pending is logged and
// the next one runs. Never fails.
boost::asio::awaitable<void> resume_interrupted_removals(AppHandle& app, std::vector<std::string> profile_ids,
                                                         std::string api_base, Clock const& clock);

// The rows of owner ids no longer in the registry, purged under the history-sync lock; the lock is
// taken only when there is such an owner, and the owners are listed again under it. The first
// failing purge ends it with its message (owners before it stay purged). Answers how many owners
// it purged.
boost::asio::awaitable<Result<std::size_t>> purge_unregistered_owner_data(AppHandle& app, database::DbPool& pool);

// What a reconciliation leaves for after the command's answer: the removing profiles to resume,
// then the orphan purge.
struct StartupFollowUp {
    bool due = false;
    std::vector<std::string> removing;
};

// The migration, or the reconciliation when profiles exist and none is migrating. With
// `deferred`, a reconciliation stops after its local repair and adoption and leaves the rest
// (vendor calls of resumed removals, the orphan purge) there for finish_startup_reconciliation;
// without, it runs that rest too before it answers.
boost::asio::awaitable<Result<void>> run_startup_migration(AppHandle& app, database::DbPool& pool, std::string api_base,
                                                           Clock const& clock, StartupFollowUp* deferred = nullptr);

// The rest of a reconciliation: the removals resumed in order, then the orphan purge (apart from
// page removals), each end announced with "profiles:changed". Never fails; a failing purge is
// logged.
boost::asio::awaitable<void> finish_startup_reconciliation(AppHandle& app, database::DbPool& pool,
                                                           std::vector<std::string> removing, std::string api_base,
                                                           Clock const& clock);

// Resumes once the background rest of the last command's reconciliation has ended.
boost::asio::awaitable<void> startup_follow_up_settled();

// The sign-in and a page retry may call at once; two runs would race the backup and the creation.
AsyncMutex& startup_migration_mutex();

// The command: null, or the failure's message. It answers once the local repair and the adoption
// are done; the resumed removals and the orphan purge follow in the background, one command's
// after the last's.
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_run_inaugural_migration_command(AppHandle& app);

}  // namespace profiles
}  // namespace tavro
