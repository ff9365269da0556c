/*
 * Takes a profile off this device: it marks the profile as removing, stops its work, revokes its
 * leases, keys and session, purges its local data, chooses the next active profile and deletes the
 * registry row. Confirmed steps are written to the profile's journal, and a later run reads the
 * journal to skip them, so an interrupted or deferred removal resumes by calling remove_profile
 * again. Revocations that cannot be confirmed are counted; unless the removal is forced, a single
 * one ends the run before anything is purged. One mutex keeps removals apart, and the history-sync
 * lock is held only while database rows and index entries are purged.
 */
#include "profiles/profile_removal.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/event_emitter.hpp"
#include "core/fault_point.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "database/history_sync_lock.hpp"
#include "database/sqlite.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_access_revocation.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profile_purge.hpp"
#include "profiles/profile_verification.hpp"
#include "profiles/profile_wallet.hpp"
#include "profiles/profiles.hpp"
#include "profiles/revocation_queue.hpp"
#include "profiles/vendor_revocations.hpp"

namespace asio = boost::asio;

namespace tavro::profiles {

namespace {

using database::Db;
using database::DbPool;

log::Logger& removal_log() {
    static auto& logger = log::get("profiles");
    return logger;
}

constexpr std::string_view kBridgeOwnerKey = "dadod_bridge_owner_profile_id";
constexpr std::string_view kBridgeEnabledKey = "dadod_bridge_enabled";
constexpr std::string_view kBridgeRootsKey = "dadod_bridge_advertised_roots";

// The jobs passed in capture locals and parameters of the calling coroutine by reference. That
// holds because each caller awaits the result at once, which keeps its frame alive until the job
// has ended.
template <class F>
auto removal_blocking(AppHandle& app, F job) {
    return run_blocking(app.runtime(), std::move(job));
}

void removal_audit(AppHandle const& app, std::string_view profile_id, std::string_view event, std::string_view detail) {
    // The audit trail never decides the outcome of a removal.
    (void)identity_audit::append(app, profile_id, event, detail);
}

// The id and the detail are copies because they are used after a suspension. The event stays a
// view, so pass a string literal, as the callers here do.
asio::awaitable<void> removal_note(AppHandle& app, std::string profile_id, std::string_view event, std::string detail) {
    auto appended = co_await removal_blocking(app, [&]() -> Result<void> {
        removal_audit(app, profile_id, event, detail);
        return {};
    });
    (void)appended;
}

// The payload is null: listeners learn that the profiles changed, not which one. A failed delivery
// is ignored, since the registry already holds the new state.
void emit_removal_changed(AppHandle& app) { (void)app.events().emit(kProfilesChangedEvent, nullptr); }

// The fault point comes after the write, so a run stopped there finds the step journaled when it
// resumes.
Result<void> removal_journal(DbPool& pool, std::string_view profile_id, std::string_view step, Clock const& clock) {
    auto const now = TRY(now_unix_seconds(clock));
    TRY(pool.with_connection([&](Db& db) { return journal_step(db, profile_id, step, now); }));
    return fault_point(fmt::format("removal.{}", step));
}

asio::awaitable<Result<void>> removal_journal_async(AppHandle& app, DbPool& pool, std::string const& profile_id,
                                                    std::string_view step, Clock const& clock) {
    auto done = co_await removal_blocking(app, [&] { return removal_journal(pool, profile_id, step, clock); });
    co_return done;
}

// An error means the journal could not be read, which is different from false, a step not done
// yet. Callers end the run on the error instead of repeating a step on a guess.
asio::awaitable<Result<bool>> removal_has_step(AppHandle& app, DbPool& pool, std::string const& profile_id,
                                               std::string_view step) {
    auto found = co_await removal_blocking(
        app, [&] { return pool.with_connection([&](Db& db) { return journal_has_step(db, profile_id, step); }); });
    co_return found;
}

// Keys owed by an earlier run of this removal count as the profile's keys: a forced run may already
// have deleted the stored ones, and clearing the queue must not drop revocations nobody made.
struct RemovalKeyGroup {
    // Revocation calls name one organisation, so keys are grouped by it. Ledger entries can belong
    // to another organisation than the profile's present one.
    std::string org_id;
    std::vector<std::string> key_ids;
};

// The first group is the profile's own organisation, even when it has no keys. Stored keys k1 and
// k2 in organisation A, with ledger entries for k2 in A and k9 in B, give A: k1, k2 and B: k9.
// Ledger entries for sessions are skipped, as session_step deals with those.
Result<std::vector<RemovalKeyGroup>> removal_keys_to_revoke(AppHandle const& app, Profile const& profile) {
    std::vector<RemovalKeyGroup> groups{{.org_id = profile.org_id, .key_ids = stored_profile_key_ids(app, profile.id)}};
    auto const ledger = TRY(revocation_queue::read_ledger(app));
    for (auto const& entry : ledger.pending) {
        if (entry.profile_id != profile.id) continue;
        auto const* key = std::get_if<revocation_queue::ApiKeyTarget>(&entry.target);
        if (key == nullptr) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.org_id == key->org_id; });
        // The iterator is replaced by the one insert returns, because growing the vector
        // invalidates the old one.
        if (group == groups.end())
            group = groups.insert(groups.end(), RemovalKeyGroup{.org_id = key->org_id, .key_ids = {}});
        // A key that is both stored and owed is listed once, so it is not revoked twice in one
        // run.
        if (std::find(group->key_ids.begin(), group->key_ids.end(), key->key_id) == group->key_ids.end())
            group->key_ids.push_back(key->key_id);
    }
    return groups;
}

// The steps of one run and what it learned.
struct RemovalRun {
    // The references and the clock must outlive the run. It lives in the frame of remove_locked,
    // which awaits every step before it returns.
    AppHandle& app;
    DbPool& pool;
    Profile profile;
    std::string api_base;
    Clock const& clock;
    std::unique_ptr<http::HttpClient> client;
    // The creation time given to every revocation this run queues. It is still 0 during
    // agent_step, which queues nothing.
    std::int64_t queued_at = 0;
    // Counts the revocation steps, not the single keys, that were not confirmed in this run. Zero
    // is the condition for clearing the profile's queue.
    int unconfirmed = 0;
    // Comes from the journal and not from the current call, so a removal once forced stays forced
    // when it is resumed without the flag.
    bool forced = false;
    // Set only when the session could not be ended by itself and the whole account was signed out.
    // It then decides which profiles count as ready for the replacement and whether siblings are
    // marked needs_reauth.
    bool account_wide = false;

    // The two stops differ: a failure to stop the agent sessions is logged and passed over, while
    // a failure to stop the terminals ends the removal before any revocation. The step is
    // journaled only after both, so a resumed run repeats both.
    asio::awaitable<Result<void>> agent_step() {
        // Never fails the removal: it logs and gives up on its own limit.
        auto stopped = co_await run_owner_step(app, OwnerStep::AgentSessionsStop, profile);
        if (!stopped) removal_log().warn("[profiles] Profile agent stop failed: {}", stopped.error().message);
        auto terminals = co_await run_owner_step(app, OwnerStep::TerminalsStop, profile);
        CO_TRY(std::move(terminals));
        auto journaled = co_await removal_journal_async(app, pool, profile.id, kRemovalAgentsStopped, clock);
        CO_TRY(std::move(journaled));
        co_await removal_note(app, profile.id, "profile_agents_stopped", "agent sessions and terminals");
        co_return Result<void>{};
    }

    // A failed revocation is answered as success with unconfirmed raised, so that the keys and the
    // session are still tried in the same run. It is not journaled and nothing is queued, so the
    // next run asks again.
    asio::awaitable<Result<void>> lease_step() {
        auto revoked = co_await run_owner_step(app, OwnerStep::LeaseRevocation, profile);
        if (!revoked) {
            removal_log().warn("[profiles] Profile lease revocation deferred: {}", revoked.error().message);
            ++unconfirmed;
            co_return Result<void>{};
        }
        auto journaled = co_await removal_journal_async(app, pool, profile.id, kRemovalLeasesRevoked, clock);
        CO_TRY(std::move(journaled));
        co_await removal_note(app, profile.id, "profile_leases_revoked", "all leases");
        co_return Result<void>{};
    }

    // Revokes group by group and stops at the first failure. The step is journaled only when every
    // group succeeded.
    asio::awaitable<Result<void>> key_step() {
        auto read = co_await removal_blocking(app, [&] { return removal_keys_to_revoke(app, profile); });
        auto const groups = CO_TRY(std::move(read));
        Result<void> revoked;
        for (auto const& group : groups) {
            revoked = co_await revoke_workspace_api_keys(app, *client, profile.id, group.org_id, group.key_ids,
                                                         api_base, revocation_queue::kSettleRequestTimeLimit);
            if (!revoked) break;
        }
        if (!revoked) {
            removal_log().warn("[profiles] Profile key revocation deferred: {}", revoked.error().message);
            // No record is kept of which groups went through, so the keys of all groups are
            // queued. If A with k1 and k2 succeeds and B with k9 fails, three entries are queued,
            // k1 and k2 among them.
            std::vector<revocation_queue::PendingRevocation> owed;
            for (auto const& group : groups) {
                for (auto const& key_id : group.key_ids) {
                    owed.push_back({.profile_id = profile.id,
                                    .target = revocation_queue::ApiKeyTarget{.org_id = group.org_id, .key_id = key_id},
                                    .created_at = queued_at});
                }
            }
            // Failing to queue ends the removal, even a forced one: the purge deletes the stored
            // credentials, and without the entries nothing would remember which keys are still
            // owed.
            auto queued = co_await removal_blocking(app, [&] { return revocation_queue::enqueue(app, owed); });
            CO_TRY(std::move(queued));
            ++unconfirmed;
            co_return Result<void>{};
        }
        auto journaled = co_await removal_journal_async(app, pool, profile.id, kRemovalKeysRevoked, clock);
        CO_TRY(std::move(journaled));
        co_await removal_note(app, profile.id, "profile_keys_revoked", "device keys");
        co_return Result<void>{};
    }

    // The revocation has three outcomes. A value of false means just this device's session ended,
    // and the step is journaled; true means the whole account was signed out; an error means
    // nothing was confirmed, and the revocation is queued for later.
    asio::awaitable<Result<void>> session_step() {
        if (forced) {
            // A forced run may have purged the session id but kept the tokens for the queue: asking
            // again would find a token and no id and sign the whole account out.
            auto owed = co_await removal_blocking(app, [&] { return session_entry_queued(); });
            // Counting it as unconfirmed keeps the queue from being cleared, so the entry of the
            // earlier run survives along with the tokens it needs.
            if (CO_TRY(std::move(owed))) {
                ++unconfirmed;
                co_return Result<void>{};
            }
        }
        auto revoked = co_await revoke_profile_session(app, *client, pool, profile.id, api_base);
        if (revoked && !*revoked) {
            auto journaled = co_await removal_journal_async(app, pool, profile.id, kSessionRevokedPrecise, clock);
            CO_TRY(std::move(journaled));
            co_await removal_note(app, profile.id, "profile_session_revoked", "precise device session");
            co_return Result<void>{};
        }
        if (revoked) {
            // Never journaled: every later run signs the account out again.
            co_await removal_note(app, profile.id, "profile_session_revoked", "legacy account-wide fallback");
            account_wide = true;
            co_return Result<void>{};
        }
        removal_log().warn("[profiles] Profile session revocation deferred: {}", revoked.error().message);
        // The session id has to be read now, because a forced run goes on to purge it. With an id
        // the entry targets that one session; without one it keeps the account-wide target it
        // starts with.
        auto queued = co_await removal_blocking(app, [&]() -> Result<void> {
            auto const session =
                TRY(credential_store::get_profile_credential(app, profile.id, ProfileCredentialKind::UserSessionId));
            revocation_queue::PendingRevocation entry{
                .profile_id = profile.id, .target = revocation_queue::AccountSessionsTarget{}, .created_at = queued_at};
            if (session)
                entry.target = revocation_queue::DeviceSessionTarget{.session_id = std::string(session->expose())};
            return revocation_queue::enqueue(app, {entry});
        });
        CO_TRY(std::move(queued));
        ++unconfirmed;
        co_return Result<void>{};
    }

    // Either kind of session target counts, precise or account-wide. Owed keys do not, since they
    // say nothing about the session.
    Result<bool> session_entry_queued() const {
        auto const ledger = TRY(revocation_queue::read_ledger(app));
        return std::any_of(ledger.pending.begin(), ledger.pending.end(), [&](auto const& entry) {
            return entry.profile_id == profile.id &&
                   (std::holds_alternative<revocation_queue::DeviceSessionTarget>(entry.target) ||
                    std::holds_alternative<revocation_queue::AccountSessionsTarget>(entry.target));
        });
    }

    // A deferred removal must not leave its profile in the foreground: records filed under it
    // meanwhile would go with it when the removal resumes.
    Result<void> step_out_of_the_foreground() {
        // With no active profile the optional is empty and differs from the id, so nothing is
        // switched.
        auto const active = TRY(active_profile_id(app));
        if (active != profile.id) return {};
        auto const profiles = TRY(pool.with_connection(list_profiles));
        // Only a ready profile is taken. Without one the profile stays active and the call still
        // succeeds, unlike select_replacement_profile, which falls back to needs_reauth and then
        // to no active profile.
        for (auto const& other : profiles) {
            if (other.id == profile.id || other.state != ProfileState::Ready) continue;
            auto const now = TRY(now_unix_seconds(clock));
            TRY(set_active_profile(app, pool, other.id, now));
            return {};
        }
        return {};
    }
};

AsyncMutex& fallback_history_sync_lock() {
    static AsyncMutex lock;
    return lock;
}

// Reports ownership through `owned`; an owner key that is missing or not a string counts as not
// owned, and then nothing is written. The owner key is left in place here, so a run interrupted
// before the bridge stopped still recognises the bridge as its own when it resumes.
Result<void> disable_owned_bridge_settings(AppHandle& app, std::string const& profile_id, bool& owned) {
    auto settings = TRY(app.stores().open(kSettingsStore));
    auto const owner = settings->get(kBridgeOwnerKey);
    owned = owner && owner->is_string() && owner->get<std::string>() == profile_id;
    if (!owned) return {};
    settings->set(std::string(kBridgeEnabledKey), false);
    return settings->save();
}

// Two saves in this order: the owner key goes last, so a stop between them leaves a resumed purge
// able to see the ownership and finish the rest.
Result<void> forget_owned_bridge_settings(AppHandle& app) {
    auto settings = TRY(app.stores().open(kSettingsStore));
    settings->remove(kBridgeRootsKey);
    TRY(settings->save());
    settings->remove(kBridgeOwnerKey);
    return settings->save();
}

// True only between the two journal entries: the profile was created by the migration and the
// migration has not completed. A profile the migration did not create has neither entry and gives
// false.
Result<bool> still_migrating(DbPool& pool, std::string const& id) {
    return pool.with_connection([&](Db& db) -> Result<bool> {
        if (!TRY(journal_has_step(db, id, kStepProfileCreated))) return false;
        return !TRY(journal_has_step(db, id, kStepMigrationComplete));
    });
}

// The purge in three parts, in one fixed order that a resumed run repeats from the start. Only the
// rows of "chat.db" are purged under the history-sync lock: a run already past its profile check
// finishes first, a later one refuses the profile (it is `removing` by now). Every keyring call comes
// before or after them, so an unlock prompt never holds a sync run, a deletion or an erasure.
asio::awaitable<Result<void>> purge_before_rows(AppHandle& app, DbPool& pool, Profile const& profile) {
    auto const& id = profile.id;
    // A first profile removed before its migration finished takes what the migration had still to
    // move; left behind, the next start would migrate it into a new profile.
    auto migrating = co_await removal_blocking(app, [&] { return still_migrating(pool, id); });
    if (CO_TRY(std::move(migrating))) {
        // Runs ahead of every deletion, so that what it moves into the profile is erased by the
        // steps that follow.
        auto taken = co_await move_unmoved_legacy_items(app, pool, profile, system_clock());
        CO_TRY(std::move(taken));
    }
    auto wiped = co_await run_owner_step(app, OwnerStep::GateWipe, profile);
    CO_TRY(std::move(wiped));
    // Messaging is stopped before its configuration rows are deleted, so it does not run on
    // without them.
    auto messaging = co_await run_owner_step(app, OwnerStep::MessagingStop, profile);
    CO_TRY(std::move(messaging));
    auto configs = co_await removal_blocking(app, [&]() -> Result<void> {
        TRY(pool.with_connection(
            [&](Db& db) { return db.execute("DELETE FROM messaging_config WHERE profile_id = ?1", id); }));
        return fault_point("removal.purge.messaging");
    });
    co_return configs;
}

// Expects the caller to hold the history-sync lock until this returns, which covers the index
// clean-up as well as the rows.
asio::awaitable<Result<void>> purge_rows(AppHandle& app, DbPool& pool, std::string const& id) {
    auto data = co_await removal_blocking(app, [&]() -> Result<PurgedRecords> {
        auto purged = TRY(purge_profile_data(pool, id));
        // Called once purge_profile_data has given the pool's lock back, since it takes a
        // connection of its own.
        compact_after_purge(pool);
        // The copy from before profiles holds this profile's first history; it must not outlive it.
        if (TRY(pool.with_connection([&](Db& db) { return journal_has_step(db, id, kStepProfileCreated); })))
            TRY(delete_pre_profile_backup(app));
        return purged;
    });
    // With the rows gone, these ids are the only way left to find the index entries, so they are
    // carried from the blocking job to the clean-up.
    auto records = CO_TRY(std::move(data));
    co_await delete_index_chunks(app, std::move(records));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> purge_after_rows(AppHandle& app, Profile const& profile) {
    auto const& id = profile.id;
    auto entries = co_await purge_profile_flat_store_entries(app, id);
    CO_TRY(std::move(entries));

    // Written by the blocking job through a reference and read after the await, when the job has
    // finished.
    bool bridge_owned = false;
    auto disabled =
        co_await removal_blocking(app, [&] { return disable_owned_bridge_settings(app, id, bridge_owned); });
    CO_TRY(std::move(disabled));
    // A bridge owned by another profile is left running with its settings untouched. For this
    // profile's bridge the order is disable, stop, forget: the ownership is dropped only once the
    // stop has succeeded.
    if (bridge_owned) {
        auto stopped = co_await run_owner_step(app, OwnerStep::BridgeStop, profile);
        CO_TRY(std::move(stopped));
        auto forgotten = co_await removal_blocking(app, [&] { return forget_owned_bridge_settings(app); });
        CO_TRY(std::move(forgotten));
    }

    auto vault = co_await run_owner_step(app, OwnerStep::VaultSession, profile);
    CO_TRY(std::move(vault));

    auto credentials = co_await removal_blocking(app, [&]() -> Result<void> {
        // Entries are left here when a forced run went on without confirmation. When everything
        // was confirmed, remove_locked has already cleared the queue, so the full deletion is
        // taken.
        if (TRY(revocation_queue::has_pending(app, id))) {
            // The queue settles what is owed with these two later.
            TRY(credential_store::delete_profile_credentials_except(app, id, ProfileCredentialKind::AccessToken,
                                                                    ProfileCredentialKind::RefreshToken));
            removal_audit(app, id, "profile_revocation_credentials_retained", "queued revocations still owed");
        } else {
            TRY(credential_store::delete_profile_credentials(app, id));
        }
        return fault_point("removal.purge.credentials");
    });
    CO_TRY(std::move(credentials));

    auto broker = co_await run_owner_step(app, OwnerStep::SecretBrokerState, profile);
    CO_TRY(std::move(broker));

    // The wallet goes before the provider key, and each has its own fault point. An error in the
    // first leaves the second for the next run, because the purge is journaled only after all
    // parts succeeded.
    auto rest = co_await removal_blocking(app, [&]() -> Result<void> {
        TRY(delete_profile_wallet(app, id));
        TRY(fault_point("removal.purge.wallet"));
        TRY(credential_store::clear_profile_provider_api_key(app, id, kPolymarketProvider));
        return fault_point("removal.purge.polymarket");
    });
    co_return rest;
}

// Call it with removal_mutex held. Every step asks the journal first, so the same code serves a
// first run and a resumed one.
asio::awaitable<Result<void>> remove_locked(AppHandle& app, DbPool& pool, std::string const& profile_id,
                                            bool remove_anyway, std::string api_base, Clock const& clock) {
    auto read = co_await removal_blocking(
        app, [&] { return pool.with_connection([&](Db& db) { return get_profile(db, profile_id); }); });
    auto stored = CO_TRY(std::move(read));
    // A removal that completed took its row with it, so asking again for the same id ends here
    // with NotFound.
    if (!stored) co_return fail(ErrorKind::NotFound, std::string(kProfileNotFound));

    // The state changes before anything is revoked, so from here on set_active_profile refuses the
    // profile and select_replacement_profile passes it over. The mark stays when a later step
    // fails, which is how the removal is known to be unfinished.
    auto marked = co_await removal_blocking(app, [&] {
        return pool.with_connection([&](Db& db) {
            return update_profile(
                db, UpdateProfileInput{.id = profile_id, .pinned = std::nullopt, .state = ProfileState::Removing});
        });
    });
    CO_TRY(std::move(marked));
    emit_removal_changed(app);
    co_await removal_note(app, profile_id, "profile_removal_started", "revocation required before purge");

    // The flag is journaled first and then read back, so one path serves both cases: a forced call
    // now, and an unforced call that resumes a forced removal.
    if (remove_anyway) {
        auto journaled = co_await removal_journal_async(app, pool, profile_id, kRemovalForced, clock);
        CO_TRY(std::move(journaled));
    }
    auto forced_read = co_await removal_has_step(app, pool, profile_id, kRemovalForced);
    bool const forced = CO_TRY(std::move(forced_read));

    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) co_return fail(std::move(created).error());
    RemovalRun run{.app = app,
                   .pool = pool,
                   .profile = std::move(*stored),
                   .api_base = std::move(api_base),
                   .clock = clock,
                   .client = std::move(*created),
                   .forced = forced};

    auto agents_done = co_await removal_has_step(app, pool, profile_id, kRemovalAgentsStopped);
    if (!CO_TRY(std::move(agents_done))) {
        auto stopped = co_await run.agent_step();
        CO_TRY(std::move(stopped));
    }

    // Taken after the agent step and before the revocations, so all entries queued by this run
    // share one time.
    auto now = now_unix_seconds(clock);
    run.queued_at = CO_TRY(std::move(now));
    run.unconfirmed = 0;

    auto leases_done = co_await removal_has_step(app, pool, profile_id, kRemovalLeasesRevoked);
    if (!CO_TRY(std::move(leases_done))) {
        auto leases = co_await run.lease_step();
        CO_TRY(std::move(leases));
    }
    auto keys_done = co_await removal_has_step(app, pool, profile_id, kRemovalKeysRevoked);
    if (!CO_TRY(std::move(keys_done))) {
        auto keys = co_await run.key_step();
        CO_TRY(std::move(keys));
    }
    // An account-wide sign-out is not recorded under this step, so a resumed run enters
    // session_step again and account_wide is set anew for the replacement and the marking below.
    auto session_done = co_await removal_has_step(app, pool, profile_id, kSessionRevokedPrecise);
    if (!CO_TRY(std::move(session_done))) {
        auto session = co_await run.session_step();
        CO_TRY(std::move(session));
    }

    // Three ways on. With nothing unconfirmed the queue entries are dropped, including those of
    // earlier runs. With at least one unconfirmed and no force, the run ends as Unavailable with
    // all local data kept: leases refused but keys and session revoked gives 1 and is enough. With
    // force it goes on to the purge and leaves the queue as it is.
    if (run.unconfirmed == 0) {
        auto cleared = co_await removal_blocking(app, [&] { return revocation_queue::clear_profile(app, profile_id); });
        CO_TRY(std::move(cleared));
    } else if (!forced) {
        // Failing to switch is only logged: the caller has to learn that the removal was deferred,
        // not that the switch went wrong.
        auto stepped_out = co_await removal_blocking(app, [&] { return run.step_out_of_the_foreground(); });
        if (!stepped_out) {
            removal_log().warn("[profiles] Could not switch away from a profile whose removal is pending: {}",
                               stepped_out.error().message);
        }
        co_await removal_note(app, profile_id, "profile_removal_deferred", "revocation not confirmed");
        emit_removal_changed(app);
        co_return fail(ErrorKind::Unavailable, std::string(kRemovalDeferred));
    }

    // A stop after the purge but before its journal entry makes the next run purge again, which
    // finds little or nothing left to delete.
    auto purged_done = co_await removal_has_step(app, pool, profile_id, kRemovalPurged);
    if (!CO_TRY(std::move(purged_done))) {
        auto purged = co_await purge_profile(app, pool, profile_id);
        if (!purged) {
            removal_log().error("[profiles] Profile purge failed for {}: {}", profile_id, purged.error().message);
            co_await removal_note(app, profile_id, "profile_purge_failed", purged.error().message);
            emit_removal_changed(app);
            co_return fail(std::move(purged).error());
        }
        auto journaled = co_await removal_journal_async(app, pool, profile_id, kRemovalPurged, clock);
        CO_TRY(std::move(journaled));
        co_await removal_note(app, profile_id, "profile_purged", "local data and credentials");
    }

    // The next active profile is chosen while the row still exists: a kill between the two then
    // leaves a removal to resume, never an active id naming a deleted profile.
    auto replaced = co_await removal_blocking(app, [&]() -> Result<void> {
        // Often another profile is active already, for instance after a deferred run stepped
        // aside; the choice is then left as it is.
        auto const active = TRY(active_profile_id(app));
        if (active == profile_id) {
            // The siblings are not marked in the registry until the next step, so the account is
            // passed along to keep one that still reads ready from being preferred.
            std::optional<std::string> signed_out;
            if (run.account_wide) signed_out = run.profile.account_user_id;
            TRY(select_replacement_profile(app, pool, clock, signed_out));
        }
        return fault_point("removal.replacement_chosen");
    });
    CO_TRY(std::move(replaced));
    // Has to be the last step: the journal goes with the row, and after that there is nothing to
    // resume from.
    auto finalized = co_await removal_blocking(app, [&]() -> Result<void> {
        TRY(pool.with_connection(
            [&](Db& db) { return finalize_profile_registry_removal(db, run.profile, run.account_wide); }));
        return fault_point("removal.row_deleted");
    });
    CO_TRY(std::move(finalized));
    emit_removal_changed(app);
    co_return Result<void>{};
}

}  // namespace

// One mutex for the whole process, created on first use. It covers all profiles, so removals of
// different ones also wait for each other.
AsyncMutex& removal_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

// The strings are taken by value because the coroutine may wait for the mutex long after the
// caller's arguments are gone; the clock is a reference and must outlive the removal. A missing
// pool fails before the wait. The guard stays in this frame until remove_locked has finished.
asio::awaitable<Result<void>> remove_profile(AppHandle& app, std::string profile_id, bool remove_anyway,
                                             std::string api_base, Clock const& clock) {
    auto pool = CO_TRY(app.states().get<DbPool>());
    auto serialised = co_await removal_mutex().lock();
    co_return co_await remove_locked(app, *pool, profile_id, remove_anyway, std::move(api_base), clock);
}

// Also works for an id without a registry row, such as an owner that records still name after its
// profile left. It writes no journal entry for the purge itself; remove_locked does that.
asio::awaitable<Result<void>> purge_profile(AppHandle& app, DbPool& pool, std::string profile_id) {
    auto shared = app.states().get<database::HistorySyncLock>();
    // A process without the shared lock (tests of other areas) still keeps its purges apart.
    AsyncMutex& lock = shared ? static_cast<AsyncMutex&>(**shared) : fallback_history_sync_lock();
    Profile profile;
    profile.id = profile_id;
    auto read = co_await removal_blocking(
        app, [&] { return pool.with_connection([&](Db& db) { return get_profile(db, profile_id); }); });
    // If the row is missing or cannot be read, the purge goes on with a profile that has only its
    // id, so the owner steps must cope with the other fields being empty.
    if (read && *read) profile = std::move(**read);
    auto before = co_await purge_before_rows(app, pool, profile);
    CO_TRY(std::move(before));
    {
        // The guard's block ends before the last part, and an early return from it releases the
        // lock as well.
        auto guard = co_await lock.lock();
        auto rows = co_await purge_rows(app, pool, profile.id);
        CO_TRY(std::move(rows));
    }
    co_return co_await purge_after_rows(app, profile);
}

// Answers JSON null on success and passes errors on unchanged, so a deferred removal reaches the
// page with its own kind and text.
asio::awaitable<Result<nlohmann::ordered_json>> profiles_remove_from_device_command(AppHandle& app,
                                                                                    std::string profile_id,
                                                                                    bool remove_anyway) {
    auto removed = co_await remove_profile(app, std::move(profile_id), remove_anyway, vendor_api_origin());
    CO_TRY(std::move(removed));
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace tavro::profiles
