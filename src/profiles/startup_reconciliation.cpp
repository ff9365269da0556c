// The start-up reconciliation half of inaugural_migration.hpp.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "credentials/legacy_credentials.hpp"
#include "database/connection.hpp"
#include "database/history_sync_lock.hpp"
#include "database/sqlite.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profile_purge.hpp"
#include "profiles/profile_removal.hpp"
#include "profiles/profile_verification.hpp"

namespace asio = boost::asio;

namespace tavro {

namespace profiles {
namespace {

// Of "/auth/me", only whose session it is.
struct SessionOwnerWire {
    // Compared with the profile's account_user_id in legacy_tokens_belong_to.
    std::string id;
};

}  // namespace
}  // namespace profiles

// A specialization has to sit in a namespace enclosing its template, so the profiles namespace is
// closed around it. It must also come before read_text is used with this type further down.
template <>
struct JsonRead<profiles::SessionOwnerWire> {
    static Result<profiles::SessionOwnerWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct CurrentUser");
        profiles::SessionOwnerWire owner{.id = object.required<std::string>("id")};
        return object.finish(std::move(owner));
    }
};

namespace profiles {
namespace {

using database::Db;
using database::DbPool;

log::Logger& reconciliation_log() {
    static auto& logger = log::get("profiles");
    return logger;
}

void reconciliation_audit(AppHandle const& app, std::string_view profile_id, std::string_view event,
                          std::string_view detail) {
    (void)identity_audit::append(app, profile_id, event, detail);
}

// Present or absent; an unreadable slot (a locked or unreachable keyring) is an error, never
// "absent", since absence leads to a mark or a deletion.
Result<bool> slot_present(AppHandle const& app, std::string_view profile_id, ProfileCredentialKind kind) {
    auto const descriptor = TRY(CredentialDescriptor::profile(profile_id, kind));
    auto const stored = TRY(credential_store::read(app, descriptor));
    return stored.has_value();
}

// Passes no value for `pinned`, so the call asks for a change of state alone.
Result<void> set_state(DbPool& pool, std::string_view profile_id, ProfileState state) {
    TRY(pool.with_connection([&](Db& db) {
        return update_profile(
            db, UpdateProfileInput{.id = std::string(profile_id), .pinned = std::nullopt, .state = state});
    }));
    return {};
}

// The row and its journal go; the records its first creation received go back to no owner in the
// same transaction, so no later purge of unregistered owners takes the history from before profiles.
Result<void> discard_unfinished_sign_in(AppHandle const& app, DbPool& pool, std::string_view profile_id) {
    // Credentials go first and outside the transaction, as they are not in the database. If a
    // later step fails, the row is still Provisioning with its slots missing, so the next
    // reconciliation comes back here and finishes the job.
    TRY(credential_store::delete_profile_credentials(app, profile_id));
    TRY(pool.with_connection([&](Db& db) -> Result<void> {
        auto transaction = TRY(database::Transaction::begin(db));
        TRY(release_owned_rows(db, profile_id));
        TRY(db.execute("DELETE FROM profiles WHERE id = ?1", profile_id));
        return transaction.commit();
    }));
    return {};
}

// The first ready or needs_reauth profile journaled "profile_created", else the oldest of them
// (list order among equals).
std::optional<Profile> adoption_candidate(DbPool& pool, std::vector<Profile> const& profiles) {
    std::optional<Profile> oldest;
    for (auto const& profile : profiles) {
        if (!can_become_active(profile.state)) continue;
        auto const journaled =
            pool.with_connection([&](Db& db) { return journal_has_step(db, profile.id, kStepProfileCreated); });
        // A journal that cannot be read counts as "not journaled": the profile can still be chosen
        // as the oldest.
        if (journaled && *journaled) return profile;
        // The strict comparison keeps the earlier one in the list on a tie: with created_at 300,
        // 100, 100 and no journaled step, the second profile is chosen.
        if (!oldest || profile.created_at < oldest->created_at) oldest = profile;
    }
    return oldest;
}

// Whether the profile-less tokens belong to the profile's account: "/auth/me" with them.
asio::awaitable<Result<bool>> legacy_tokens_belong_to(AppHandle& app, std::string const& api_base,
                                                      Profile const& profile) {
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) co_return fail(std::move(created).error());
    auto client = std::move(*created);
    // A local, not a temporary inside the co_await: GCC 12 destroys that one twice.
    auth::RequestBuilder build = [url = api_base + "/auth/me"] {
        // Builds a fresh request on each call from a URL the lambda owns, so it does not depend on
        // the caller's api_base.
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.timeout_ms = kVerificationTimeLimit.count();
        return request;
    };
    auto sent = co_await auth::legacy_authenticated_request(app, *client, std::move(build));
    auto response = CO_TRY(std::move(sent));
    if (!http::is_success(response.status)) {
        co_return fail(ErrorKind::Http,
                       fmt::format("profile verification failed with HTTP {}", http::status_text(response.status)));
    }
    auto owner = read_text<DataEnvelope<SessionOwnerWire>>(response.body);
    if (!owner) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("profile verification response was invalid: {}", owner.error().message));
    }
    co_return owner->data.id == profile.account_user_id;
}

}  // namespace

// Brings each profile's state in line with its stored tokens, using the keyring and the database
// but no network. Returns the ids of the profiles under removal, in list order, in the form
// resume_interrupted_removals takes. The first error ends the pass; changes made to earlier
// profiles stay. `profiles` is the caller's snapshot and is not refreshed, so its states are
// outdated afterwards.
Result<std::vector<std::string>> reconcile_local_profile_states(AppHandle const& app, DbPool& pool,
                                                                std::vector<Profile> const& profiles,
                                                                std::int64_t now) {
    std::vector<std::string> removing;
    for (auto const& profile : profiles) {
        // Both slots are read before the state is looked at, so a slot that cannot be read ends
        // the pass whatever state the profile is in.
        bool const access = TRY(slot_present(app, profile.id, ProfileCredentialKind::AccessToken));
        bool const refresh = TRY(slot_present(app, profile.id, ProfileCredentialKind::RefreshToken));
        // One token alone counts as incomplete in the cases below, as it may be the trace of a
        // credential write that stopped halfway.
        bool const both = access && refresh;
        switch (profile.state) {
            case ProfileState::Removing:
                // Only collected here, since finishing a removal is asynchronous work for
                // resume_interrupted_removals.
                removing.push_back(profile.id);
                break;
            case ProfileState::Provisioning:
                // With both tokens stored, the sign-in lacked just its last state change, which is
                // made up for here.
                if (both) {
                    TRY(set_state(pool, profile.id, ProfileState::Ready));
                    reconciliation_audit(app, profile.id, "profile_provisioning_resumed",
                                         "verified credential slots present");
                } else if (now - profile.created_at >= kProvisioningGraceSeconds) {
                    // Reached once the profile is at least kProvisioningGraceSeconds old. A
                    // younger one is left alone, as its sign-in may still be under way; a
                    // created_at after `now` gives a negative age and also waits.
                    TRY(discard_unfinished_sign_in(app, pool, profile.id));
                    reconciliation_audit(app, profile.id, "profile_provisioning_discarded",
                                         "incomplete credential write");
                }
                break;
            case ProfileState::Ready:
                // The profile and its data stay; only its state changes, so that the user can sign
                // in again.
                if (!both) {
                    TRY(set_state(pool, profile.id, ProfileState::NeedsReauth));
                    reconciliation_audit(app, profile.id, "profile_reauthentication_required",
                                         "credential slot missing");
                }
                break;
            // Not promoted here even when both tokens are present: having tokens does not show
            // that the vendor still accepts them.
            case ProfileState::NeedsReauth:
                break;
        }
    }
    return removing;
}

// Gives the app an active profile when none is validly set: picks a candidate, moves the
// profile-less tokens into it if they are its own, then activates it. Activation comes last, so a
// failed token move leaves no active profile and the next run tries again. `app`, `pool` and
// `clock` are held by reference and must outlive the coroutine.
asio::awaitable<Result<void>> adopt_stranded_migration(AppHandle& app, DbPool& pool, std::string api_base,
                                                       Clock const& clock) {
    auto looked_up = co_await run_blocking(app.runtime(), [&]() -> Result<std::optional<Profile>> {
        auto const active = TRY(active_profile_id(app));
        auto const profiles = TRY(pool.with_connection(list_profiles));
        // An id naming no registered profile counts as unset: otherwise new records would be filed
        // under a dead owner and purged as orphans at the next start.
        if (active) {
            for (auto const& profile : profiles) {
                // The active id names a registered profile, so there is nothing to adopt; the
                // empty result ends the coroutine below.
                if (profile.id == *active) return std::optional<Profile>();
            }
        }
        return adoption_candidate(pool, profiles);
    });
    auto const chosen = CO_TRY(std::move(looked_up));
    if (!chosen) co_return Result<void>{};

    auto legacy_read =
        co_await run_blocking(app.runtime(), [&] { return credential_store::has_legacy_profile_credentials(app); });
    if (CO_TRY(std::move(legacy_read))) {
        // The profile-less tokens may be another account's: move them only into their own.
        auto owned = co_await legacy_tokens_belong_to(app, api_base, *chosen);
        // Neither a failed check nor a foreign session stops the adoption. The profile is still
        // activated, just without these tokens.
        if (!owned) {
            reconciliation_log().warn("[Profiles] Could not check whose the profile-less session is; left in place: {}",
                                      owned.error().message);
        } else if (!*owned) {
            reconciliation_log().warn(
                "[Profiles] The profile-less session belongs to another account than profile {}; left in place",
                chosen->id);
        } else {
            auto moved = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
                TRY(credential_store::migrate_legacy_profile_credentials(app, chosen->id));
                // A candidate in any other state needs no change after the move.
                if (chosen->state != ProfileState::NeedsReauth) return {};
                auto const access =
                    TRY(credential_store::get_profile_credential(app, chosen->id, ProfileCredentialKind::AccessToken));
                auto const refresh =
                    TRY(credential_store::get_profile_credential(app, chosen->id, ProfileCredentialKind::RefreshToken));
                // Reads the slots back instead of assuming a full move: if just one token is
                // there, the profile stays NeedsReauth.
                if (access && refresh) TRY(set_state(pool, chosen->id, ProfileState::Ready));
                return {};
            });
            CO_TRY(std::move(moved));
        }
    }

    auto activated = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        // A clock error returns before set_active_profile, so nothing is activated.
        auto const now = TRY(now_unix_seconds(clock));
        TRY(set_active_profile(app, pool, chosen->id, now));
        reconciliation_audit(app, chosen->id, "inaugural_profile_adopted",
                             "no active profile after a completed migration");
        return {};
    });
    // The change event below is sent only once the activation has succeeded, so listeners do not
    // hear of a profile that is not active. A failed emit is ignored.
    CO_TRY(std::move(activated));
    (void)app.events().emit(kProfilesChangedEvent, nlohmann::json{{"profileId", chosen->id}});
    co_return Result<void>{};
}

// Handles the removals one after another. A failure is logged and the loop goes on, so one stuck
// profile does not hold up the rest. The id list is taken by value because the loop keeps
// references into it across the awaits.
asio::awaitable<void> resume_interrupted_removals(AppHandle& app, std::vector<std::string> profile_ids,
                                                  std::string api_base, Clock const& clock) {
    for (auto const& id : profile_ids) {
        auto removed = co_await remove_profile(app, id, false, api_base, clock);
        if (!removed)
            reconciliation_log().warn("[Profiles] Interrupted removal is still pending: {}", removed.error().message);
    }
}

// Deletes records whose owner id has no registered profile and returns how many owners were
// purged. An error part way ends the run; owners handled before it stay purged, and the rest are
// found again by the next listing.
asio::awaitable<Result<std::size_t>> purge_unregistered_owner_data(AppHandle& app, DbPool& pool) {
    auto listed = co_await run_blocking(app.runtime(), [&] { return pool.with_connection(unregistered_owner_ids); });
    // This first look is taken without the lock, so a run with nothing to purge does not wait for
    // a history sync.
    if (CO_TRY(std::move(listed)).empty()) co_return std::size_t{0};

    auto shared = app.states().get<database::HistorySyncLock>();
    if (!shared) co_return fail(std::move(shared).error());
    // Held to the end of the coroutine, across the purges and the index clean-up.
    auto guard = co_await (*shared)->lock();
    // Under the lock: a removal or a deletion may have changed the owners meanwhile.
    auto relisted = co_await run_blocking(app.runtime(), [&] { return pool.with_connection(unregistered_owner_ids); });
    // Only this second list is used: if the first held A and B and A's data went while waiting for
    // the lock, just B is purged. It may even be empty, which returns 0.
    auto const owners = CO_TRY(std::move(relisted));
    for (auto const& owner : owners) {
        auto purging = co_await run_blocking(app.runtime(), [&]() -> Result<PurgedRecords> {
            auto purged = TRY(purge_profile_data(pool, owner));
            // Comes after a successful purge only, since TRY leaves the job on an error.
            compact_after_purge(pool);
            return purged;
        });
        auto records = CO_TRY(std::move(purging));
        // Built before `records` is moved into delete_index_chunks; afterwards its sizes could not
        // be relied on.
        auto const detail = fmt::format("{} conversation(s), {} meeting(s)", records.conversation_ids.size(),
                                        records.meeting_ids.size());
        co_await delete_index_chunks(app, std::move(records));
        reconciliation_log().warn("[Profiles] Purged data left behind by unregistered profile {}: {}", owner, detail);
        // The audit append is file I/O, so it runs on the blocking pool; it comes last for each
        // owner, so an entry stands for a purge that went through.
        auto audited = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
            reconciliation_audit(app, owner, "profile_orphans_purged", detail);
            return {};
        });
        (void)audited;
    }
    co_return owners.size();
}

}  // namespace profiles
}  // namespace tavro
