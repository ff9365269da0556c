/*
 * Gives an installation that still holds profile-less credentials its first profile, or repairs
 * and tidies the profiles that already exist. The command takes the start-up lock and enters
 * run_startup_migration, which looks first for a half-finished migration, then for registered
 * profiles, then for legacy credentials. The journal in the database carries progress from one run
 * to the next: a stage does its work, then records its step, so a stage cut short is repeated in
 * full. Coroutines steer the order and hand database, file and keyring work to the blocking pool.
 * Work that can wait for the answer goes to a detached task, run_follow_up, which has a lock of
 * its own.
 */
#include "profiles/inaugural_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/fault_point.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "credentials/identity_audit.hpp"
#include "credentials/legacy_credentials.hpp"
#include "database/checkpoint.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/tool_results.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profile_removal.hpp"
#include "profiles/profile_verification.hpp"
#include "profiles/profile_wallet.hpp"

namespace asio = boost::asio;

namespace tavro {

namespace profiles {
namespace {

// The account inside the "data" envelope of "/auth/me". `default_organization_id` only serves to
// pick one entry of "/organizations"; the profile takes its organization id and name from that
// entry.
struct CurrentUserWire {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> avatar_url;
    std::string default_organization_id;
};

struct OrganizationWire {
    std::string id;
    std::string name;
};

}  // namespace
}  // namespace profiles

// A specialisation has to stand in a namespace that encloses its primary template, so the unnamed
// namespace and `profiles` are closed before the two readers and opened again after them.
template <>
struct JsonRead<profiles::CurrentUserWire> {
    static Result<profiles::CurrentUserWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct CurrentUser");
        profiles::CurrentUserWire user{
            .id = object.required<std::string>("id"),
            .email = object.required<std::string>("email"),
            .name = object.required<std::string>("name"),
            .avatar_url = object.optional<std::string>("avatar_url"),
            .default_organization_id = object.required<std::string>("default_organization_id")};
        // The fields are read in declaration order, but the Result comes from finish alone, so
        // `user` counts as read only once finish has accepted it.
        return object.finish(std::move(user));
    }
};

template <>
struct JsonRead<profiles::OrganizationWire> {
    static Result<profiles::OrganizationWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Organization");
        profiles::OrganizationWire organization{.id = object.required<std::string>("id"),
                                                .name = object.required<std::string>("name")};
        return object.finish(std::move(organization));
    }
};

namespace profiles {
namespace {

using database::Db;
using database::DbPool;

void migration_audit(AppHandle const& app, std::string_view profile_id, std::string_view event,
                     std::string_view detail) {
    // The audit trail never decides the outcome of the migration.
    (void)identity_audit::append(app, profile_id, event, detail);
}

// The payload names the one migrated profile, while the reconciliation sends null for the same
// event. The emit's result is dropped because the migration is already journaled as complete by
// then.
void emit_profiles_changed(AppHandle const& app, std::string const& profile_id) {
    (void)app.events().emit(kProfilesChangedEvent, nlohmann::json{{"profileId", profile_id}});
}

// Gives the file steps of the backup one wording and one kind. A full disk, for example, reads
// "could not create pre-profile database backup: No space left on device".
Error backup_error(std::string_view detail) {
    return Error{fmt::format("could not create pre-profile database backup: {}", detail), ErrorKind::Io, std::nullopt};
}

// The database file alone (its log was just checkpointed into it) to `temporary`, synced.
Result<void> copy_synced(std::filesystem::path const& from, std::filesystem::path const& temporary) {
    int const in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(backup_error(std::strerror(errno)));
    // O_TRUNC discards what an interrupted run left under the temporary name. Mode 0600 keeps a
    // newly created copy of the chats readable by its owner only.
    int const out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        // close may overwrite errno, so the reason is saved before `in` is released.
        int const error = errno;
        ::close(in);
        return fail(backup_error(std::strerror(error)));
    }
    char buffer[1 << 14];
    Result<void> outcome;
    for (;;) {
        ssize_t const got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal arrived before any byte was read, so repeating the read loses nothing.
            if (errno == EINTR) continue;
            outcome = fail(backup_error(std::strerror(errno)));
            break;
        }
        // write may take fewer bytes than offered. With 16384 bytes read and 10000 written, the
        // next round offers the remaining 6384 from offset 10000.
        for (ssize_t written = 0; written < got;) {
            ssize_t const put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                outcome = fail(backup_error(std::strerror(errno)));
                break;
            }
            written += put;
        }
        // The break after a failed write leaves only the inner loop; this check ends the outer
        // one, so a later chunk is not written after a gap.
        if (!outcome) break;
        if (auto const point = fault_point("migration.backup_copying"); !point) {
            outcome = point;
            break;
        }
    }
    // Only a complete copy is synced. The data has to be on disk before the caller renames the
    // file, or a power loss could leave the final name on incomplete contents. Failures inside the
    // loop also come through here, so both descriptors are closed on one path.
    if (outcome && ::fsync(out) != 0) outcome = fail(backup_error(std::strerror(errno)));
    ::close(out);
    ::close(in);
    return outcome;
}

// fsync on a file does not cover its directory entry, so the rename is made durable by syncing the
// folder. This runs after the rename: if it fails, the next run finds the backup under its final
// name and copies nothing.
Result<void> sync_folder(std::filesystem::path const& folder) {
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(backup_error(std::strerror(errno)));
    int const synced = ::fsync(fd);
    int const error = errno;
    ::close(fd);
    if (synced != 0) return fail(backup_error(std::strerror(error)));
    return {};
}

// The job itself is moved in, but the callers' lambdas capture by reference. They therefore await
// the result at once, which keeps the captured locals alive in the suspended coroutine until the
// job has ended.
template <class F>
auto on_blocking_pool(AppHandle& app, F job) {
    return run_blocking(app.runtime(), std::move(job));
}

http::Request verification_get(std::string url) {
    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout_ms = kVerificationTimeLimit.count();
    return request;
}

// Stage "credentials": the profile-less credentials, then the owners' account-wide state.
asio::awaitable<Result<void>> move_account_wide_state(AppHandle& app, Profile const& profile) {
    // The four moves of this stage share the one step "credentials_copied", recorded by the caller
    // after the last of them. If the wallet move fails, the next run starts again with the
    // credentials and the broker, so each move has to cope with finding its work already done.
    auto moved = co_await on_blocking_pool(app, [&]() -> Result<void> {
        TRY(credential_store::migrate_legacy_profile_credentials(app, profile.id));
        return fault_point("migration.credentials_moved");
    });
    CO_TRY(std::move(moved));
    auto broker = co_await run_owner_step(app, OwnerStep::SkillSecretBroker, profile);
    CO_TRY(std::move(broker));
    auto wallet = co_await on_blocking_pool(app, [&]() -> Result<void> {
        TRY(migrate_legacy_profile_wallet(app, profile.id));
        return fault_point("migration.wallet_moved");
    });
    CO_TRY(std::move(wallet));
    auto market = co_await run_owner_step(app, OwnerStep::PredictionMarket, profile);
    CO_TRY(std::move(market));
    co_return Result<void>{};
}

// Stage "local records": the ownerless rows, then the owners' ownerless records.
asio::awaitable<Result<void>> assign_local_records(AppHandle& app, DbPool& pool, Profile const& profile) {
    auto rows = co_await on_blocking_pool(app, [&]() -> Result<void> {
        TRY(assign_unowned_rows(pool, profile.id));
        return fault_point("migration.rows_assigned");
    });
    CO_TRY(std::move(rows));
    // One slot after the other, and the first failure ends the stage. No slot has a journal step
    // of its own, so a failure at LeaseLedger makes the next run repeat the rows and
    // TerminalDescriptors too.
    for (auto const slot : {OwnerStep::TerminalDescriptors, OwnerStep::LeaseLedger, OwnerStep::GateUnownedRecords}) {
        auto done = co_await run_owner_step(app, slot, profile);
        CO_TRY(std::move(done));
    }
    co_return Result<void>{};
}

// The fault point takes its name from the step, as in "migration.credentials_copied", and comes
// after the write. A failure there reports an error although the step is recorded, so the next run
// skips that stage.
Result<void> journal_now(DbPool& pool, std::string_view profile_id, std::string_view step, Clock const& clock) {
    auto const now = TRY(now_unix_seconds(clock));
    TRY(pool.with_connection([&](Db& db) { return journal_step(db, profile_id, step, now); }));
    return fault_point(fmt::format("migration.{}", step));
}

Result<bool> has_step(DbPool& pool, std::string_view profile_id, std::string_view step) {
    return pool.with_connection([&](Db& db) { return journal_has_step(db, profile_id, step); });
}

}  // namespace

// Each half asks the journal, does its work and only then records its step. Recording first would
// let a stop in between leave legacy items behind for good. With "credentials_copied" recorded and
// "local_rows_assigned" not, only the second half runs.
asio::awaitable<Result<void>> move_unmoved_legacy_items(AppHandle& app, DbPool& pool, Profile const& profile,
                                                        Clock const& clock) {
    auto copied = co_await on_blocking_pool(app, [&] { return has_step(pool, profile.id, kStepCredentialsCopied); });
    // CO_TRY leaves with the error when the journal cannot be read, so a failed read is not
    // mistaken for "not done yet".
    if (!CO_TRY(std::move(copied))) {
        auto moved = co_await move_account_wide_state(app, profile);
        CO_TRY(std::move(moved));
        auto journaled = co_await on_blocking_pool(
            app, [&] { return journal_now(pool, profile.id, kStepCredentialsCopied, clock); });
        CO_TRY(std::move(journaled));
    }
    auto assigned = co_await on_blocking_pool(app, [&] { return has_step(pool, profile.id, kStepLocalRowsAssigned); });
    if (!CO_TRY(std::move(assigned))) {
        auto records = co_await assign_local_records(app, pool, profile);
        CO_TRY(std::move(records));
        auto journaled = co_await on_blocking_pool(
            app, [&] { return journal_now(pool, profile.id, kStepLocalRowsAssigned, clock); });
        CO_TRY(std::move(journaled));
    }
    co_return Result<void>{};
}

namespace {

// Steps 9 to 13 of a migration: whatever the journal does not hold yet.
asio::awaitable<Result<void>> finish_migration(AppHandle& app, DbPool& pool, Profile const& profile,
                                               Clock const& clock) {
    // Shared by a profile just created and one found half migrated; the journal, not the caller,
    // decides which moves are left.
    auto moved = co_await move_unmoved_legacy_items(app, pool, profile, clock);
    CO_TRY(std::move(moved));
    auto completed = co_await on_blocking_pool(app, [&]() -> Result<void> {
        auto const now = TRY(now_unix_seconds(clock));
        TRY(complete_migration(app, pool, profile.id, now));
        // Written only after "migration_complete" is recorded, so the entry stands for a finished
        // migration. A stop between the two loses the entry, as the next run no longer finds this
        // profile to finish.
        migration_audit(app, profile.id, "inaugural_profile_migrated", "legacy credentials and local rows assigned");
        return {};
    });
    CO_TRY(std::move(completed));
    emit_profiles_changed(app, profile.id);
    co_return Result<void>{};
}

// The local repair and the adoption; the rest is left in `deferred` or run before the answer.
asio::awaitable<Result<void>> reconcile(AppHandle& app, DbPool& pool, std::vector<Profile> const& profiles,
                                        std::string api_base, Clock const& clock, StartupFollowUp* deferred) {
    // The repair comes before the adoption, and a repair that fails ends the reconciliation, so no
    // active profile is chosen on states that could not be checked.
    auto reconciled = co_await on_blocking_pool(app, [&]() -> Result<std::vector<std::string>> {
        auto const now = TRY(now_unix_seconds(clock));
        return reconcile_local_profile_states(app, pool, profiles, now);
    });
    auto removing = CO_TRY(std::move(reconciled));
    // `api_base` is copied here because the inline rest below still needs it; that last use moves
    // it.
    auto adopted = co_await adopt_stranded_migration(app, pool, api_base, clock);
    CO_TRY(std::move(adopted));
    if (deferred != nullptr) {
        *deferred = StartupFollowUp{.due = true, .removing = std::move(removing)};
        co_return Result<void>{};
    }
    co_await finish_startup_reconciliation(app, pool, std::move(removing), std::move(api_base), clock);
    co_return Result<void>{};
}

// A function-local static is built once, on first use, even with several threads calling. Its
// holder is the background rest of a command, or a caller passing through
// startup_follow_up_settled.
AsyncMutex& startup_follow_up_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

// Runs detached, after the command may have returned, so the guard, ids and address are taken by
// value and live in this coroutine's frame. `app` and `pool` remain references and must outlive
// the task. An empty `held` means the lock was taken when the command tried it, so the task queues
// for it here. The guard is released when the task ends.
asio::awaitable<void> run_follow_up(AppHandle& app, DbPool& pool, std::optional<AsyncMutex::Guard> held,
                                    std::vector<std::string> removing, std::string api_base) {
    if (!held) held.emplace(co_await startup_follow_up_mutex().lock());
    co_await finish_startup_reconciliation(app, pool, std::move(removing), std::move(api_base), system_clock());
}

}  // namespace

// Decided from the journal. A profile with neither step is skipped, as is one with both
// "profile_created" and "migration_complete"; one with only the first is answered. A journal that
// cannot be read ends the search with its error instead of passing over the profile.
Result<std::optional<Profile>> inaugural_profile(DbPool& pool, std::vector<Profile> const& profiles) {
    for (auto const& profile : profiles) {
        // Finishing it would make it ready and active and drop its removal; the removal resumes.
        if (profile.state == ProfileState::Removing) continue;
        if (!TRY(has_step(pool, profile.id, kStepProfileCreated))) continue;
        if (!TRY(has_step(pool, profile.id, kStepMigrationComplete))) return std::optional<Profile>(profile);
    }
    return std::optional<Profile>();
}

Result<void> ensure_backup(AppHandle const& app, DbPool& pool, Clock const& clock) {
    auto const database_path = TRY(database::get_db_path(app.paths().data_dir()));
    if (!database_path.has_parent_path()) return fail(ErrorKind::Io, "chat database path has no parent");
    auto const folder = database_path.parent_path();
    auto const backup = folder / kBackupFileName;
    std::error_code error;
    // symlink_status does not follow links, so even a link to a missing target under the backup
    // name counts as present and is not replaced.
    if (std::filesystem::symlink_status(backup, error).type() != std::filesystem::file_type::not_found) return {};
    if (!std::filesystem::exists(database_path, error)) return {};
    // The temporary name, "chat.db.pre-profiles.bak.partial", lies in the same folder, because
    // rename is atomic only within one file system.
    auto temporary = backup;
    temporary += ".partial";
    // One hold of the lock: no commit can land in the log between the checkpoint and the copy.
    TRY(pool.with_connection([&](Db& db) -> Result<void> {
        // The order matters: the purge goes through the log like any other write, the truncating
        // checkpoint then moves the log into the main file, and only that file is copied. Purging
        // later would leave expired rows in the backup; copying before the checkpoint would miss
        // commits still in the log.
        TRY(database::purge_expired(db, database::database_now_ms(clock)));
        TRY(database::checkpoint_wal(db, database::CheckpointMode::Truncate));
        TRY(copy_synced(database_path, temporary));
        TRY(fault_point("migration.backup_written"));
        if (::rename(temporary.c_str(), backup.c_str()) != 0) return fail(backup_error(std::strerror(errno)));
        return sync_folder(folder);
    }));
    return fault_point("migration.backup_created");
}

// Asks for the account, then for its workspaces, and joins the two answers by the default
// workspace's id. Nothing is stored here, so a failure at any point leaves no profile behind.
// Error kinds keep the causes apart: Http for a refused request, Corrupt for an unreadable answer,
// NotFound for a missing workspace.
asio::awaitable<Result<CreateProfileInput>> fetch_verified_identity(AppHandle& app, std::string api_base) {
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) {
        co_return fail(created.error().kind,
                       fmt::format("could not initialize profile verification: {}", created.error().message));
    }
    auto client = std::move(*created);

    // Locals, not temporaries inside the co_await: GCC 12 destroys those twice.
    auth::RequestBuilder me_request = [url = api_base + "/auth/me"] { return verification_get(url); };
    // Both lambdas copy their captured address on each call, so a builder can be called again and
    // produce the same request.
    auth::RequestBuilder organizations_request = [url = api_base + "/organizations"] { return verification_get(url); };
    auto me_sent = co_await auth::legacy_authenticated_request(app, *client, std::move(me_request));
    auto me = CO_TRY(std::move(me_sent));
    if (!http::is_success(me.status)) {
        co_return fail(ErrorKind::Http,
                       fmt::format("profile verification failed with HTTP {}", http::status_text(me.status)));
    }
    auto user_read = read_text<DataEnvelope<CurrentUserWire>>(me.body);
    if (!user_read) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("profile verification response was invalid: {}", user_read.error().message));
    }
    CurrentUserWire user = std::move(user_read->data);

    auto organizations_sent =
        co_await auth::legacy_authenticated_request(app, *client, std::move(organizations_request));
    auto organizations = CO_TRY(std::move(organizations_sent));
    if (!http::is_success(organizations.status)) {
        co_return fail(ErrorKind::Http, fmt::format("workspace verification failed with HTTP {}",
                                                    http::status_text(organizations.status)));
    }
    auto listed = read_text<DataEnvelope<std::vector<OrganizationWire>>>(organizations.body);
    if (!listed) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("workspace verification response was invalid: {}", listed.error().message));
    }
    for (auto& organization : listed->data) {
        if (organization.id != user.default_organization_id) continue;
        // Moving out of `user` and `organization` inside the loop is fine because this branch
        // returns at once, so no later round compares an emptied id. The profile starts as
        // Provisioning; complete_migration makes it Ready once everything has been moved.
        co_return CreateProfileInput{.account_user_id = std::move(user.id),
                                     .email = std::move(user.email),
                                     .display_name = std::move(user.name),
                                     .org_id = std::move(organization.id),
                                     .org_name = std::move(organization.name),
                                     .avatar_url = std::move(user.avatar_url),
                                     .state = ProfileState::Provisioning};
    }
    // Reached for an empty list as well as for one without the default workspace. The legacy
    // credentials have not been touched yet, so the next call tries the verification again.
    co_return fail(ErrorKind::NotFound, std::string(kWorkspaceMissing));
}

// A profile committed without its step would not be found by inaugural_profile. The next start
// would then see an ordinary registered profile and reconcile it, and the legacy items would not
// be moved by finish_migration.
Result<Profile> create_journaled_profile(DbPool& pool, CreateProfileInput const& input, std::int64_t now) {
    return pool.with_connection([&](Db& db) -> Result<Profile> {
        auto transaction = TRY(database::Transaction::begin(db));
        auto profile = TRY(create_profile(db, input, now));
        TRY(journal_step(db, profile.id, kStepProfileCreated, now));
        TRY(transaction.commit());
        return profile;
    });
}

// The journal step comes last because inaugural_profile stops answering the profile once it is
// recorded. Recorded earlier, a stop could leave the profile provisioning or inactive with no
// migration to resume it. The three writes are not one transaction, so a rerun may find the first
// or the first two already done.
Result<void> complete_migration(AppHandle const& app, DbPool& pool, std::string_view profile_id, std::int64_t now) {
    TRY(pool.with_connection([&](Db& db) {
        return update_profile(
            db,
            UpdateProfileInput{.id = std::string(profile_id), .pinned = std::nullopt, .state = ProfileState::Ready});
    }));
    TRY(fault_point("migration.profile_ready"));
    TRY(set_active_profile(app, pool, profile_id, now));
    TRY(fault_point("migration.profile_activated"));
    TRY(pool.with_connection([&](Db& db) { return journal_step(db, profile_id, kStepMigrationComplete, now); }));
    return fault_point("migration.migration_complete");
}

// Takes one of four ways: finish a half-journaled migration; reconcile when profiles exist; do
// nothing when there are neither profiles nor legacy credentials; or back up, verify, create and
// migrate. The caller holds startup_migration_mutex so that two runs cannot both find an empty
// registry.
asio::awaitable<Result<void>> run_startup_migration(AppHandle& app, DbPool& pool, std::string api_base,
                                                    Clock const& clock, StartupFollowUp* deferred) {
    auto listed = co_await on_blocking_pool(app, [&] { return pool.with_connection(list_profiles); });
    auto profiles = CO_TRY(std::move(listed));
    auto found = co_await on_blocking_pool(app, [&] { return inaugural_profile(pool, profiles); });
    auto inaugural = CO_TRY(std::move(found));
    // A migration that stopped midway is finished first, whatever else the registry holds now.
    if (inaugural) {
        auto finished = co_await finish_migration(app, pool, *inaugural, clock);
        // A migration finished here ends the call; the other profiles are reconciled by a later
        // one.
        if (finished) co_return std::move(finished);
        // A migration that keeps failing must not hold the other profiles' repair and removals.
        std::erase_if(profiles, [&](Profile const& profile) { return profile.id == inaugural->id; });
        // The pending profile has been taken off the list, so the local repair cannot judge it by
        // its tokens and age and discard it. A list of P, A and B with P pending becomes A and B;
        // with P alone nothing is left to reconcile.
        if (!profiles.empty()) {
            auto reconciled = co_await reconcile(app, pool, profiles, std::move(api_base), clock, deferred);
            if (!reconciled) {
                log::get("profiles")
                    .warn("[Profiles] Reconciliation beside a pending migration failed: {}",
                          reconciled.error().message);
            }
        }
        // The answer is the migration's own failure even when the reconciliation beside it
        // succeeded. `deferred` may be filled all the same, so a caller has to look at it on
        // failure too.
        co_return std::move(finished);
    }
    if (!profiles.empty()) co_return co_await reconcile(app, pool, profiles, std::move(api_base), clock, deferred);

    auto legacy = co_await on_blocking_pool(app, [&] { return credential_store::has_legacy_profile_credentials(app); });
    // A fresh installation ends here successfully, without a backup or a vendor call.
    if (!CO_TRY(std::move(legacy))) co_return Result<void>{};
    // The backup precedes every change the migration makes. If the verification then fails, the
    // backup stays and a later attempt keeps it instead of copying again.
    auto backed_up = co_await on_blocking_pool(app, [&] { return ensure_backup(app, pool, clock); });
    CO_TRY(std::move(backed_up));
    auto verified = co_await fetch_verified_identity(app, std::move(api_base));
    auto identity = CO_TRY(std::move(verified));
    // The time is read after the network calls, so the profile is stamped with its creation and
    // not with the start of the run. Once this job has committed, a stop is resumed through the
    // journal, and the account is not verified again.
    auto created = co_await on_blocking_pool(app, [&]() -> Result<Profile> {
        auto const now = TRY(now_unix_seconds(clock));
        auto profile = TRY(create_journaled_profile(pool, identity, now));
        TRY(fault_point("migration.profile_created"));
        return profile;
    });
    auto profile = CO_TRY(std::move(created));
    co_return co_await finish_migration(app, pool, profile, clock);
}

asio::awaitable<void> finish_startup_reconciliation(AppHandle& app, DbPool& pool, std::vector<std::string> removing,
                                                    std::string api_base, Clock const& clock) {
    // Removals go first, so that the purge, which lists owners missing from the registry, works on
    // what they left. The event is sent even if a removal is still pending, as its state may have
    // changed.
    if (!removing.empty()) {
        co_await resume_interrupted_removals(app, std::move(removing), std::move(api_base), clock);
        (void)app.events().emit(kProfilesChangedEvent, nullptr);
    }
    // Declared outside the block because the removal lock is held for the purge alone and released
    // before logging or emitting. The zero is only a starting value; a purge that finds no owner
    // sends no event.
    Result<std::size_t> purged = std::size_t{0};
    {
        // A page removal between listing the owners and purging them would race the purge.
        auto serialised = co_await removal_mutex().lock();
        purged = co_await purge_unregistered_owner_data(app, pool);
    }
    if (!purged) {
        log::get("profiles")
            .warn("[Profiles] Could not purge data of unregistered profiles: {}", purged.error().message);
    } else if (*purged > 0) {
        (void)app.events().emit(kProfilesChangedEvent, nullptr);
    }
}

// Taking the lock is the whole wait: it is granted when the background task lets go, or at once
// when none runs. The guard is dropped on return, so the caller holds nothing afterwards.
asio::awaitable<void> startup_follow_up_settled() {
    auto waited = co_await startup_follow_up_mutex().lock();
    (void)waited;
}

// Kept apart from startup_follow_up_mutex so that a second command can migrate or repair while the
// first one's background rest is still running.
AsyncMutex& startup_migration_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

asio::awaitable<Result<nlohmann::ordered_json>> profiles_run_inaugural_migration_command(AppHandle& app) {
    auto pool = CO_TRY(app.states().get<DbPool>());
    auto guard = co_await startup_migration_mutex().lock();
    StartupFollowUp follow_up;
    auto ran = co_await run_startup_migration(app, *pool, vendor_api_origin(), system_clock(), &follow_up);
    // Checked before the result of the run, because a failed migration can still have reconciled
    // the other profiles and left work here. Returning the error first would drop their removals
    // and the purge.
    if (follow_up.due) {
        // Taken now when free, so whoever waits for the follow-up after this answer waits for it.
        std::optional<AsyncMutex::Guard> held = startup_follow_up_mutex().try_lock();
        asio::co_spawn(app.runtime().executor(),
                       run_follow_up(app, *pool, std::move(held), std::move(follow_up.removing), vendor_api_origin()),
                       asio::detached);
    }
    // Only now does a failed run become the command's error; a successful one answers JSON null.
    CO_TRY(std::move(ran));
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace profiles
}  // namespace tavro
