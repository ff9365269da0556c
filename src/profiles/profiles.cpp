#include "profiles/profiles.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "profiles/active_sessions.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/revocation_queue.hpp"

namespace tavro::profiles {

namespace {

using database::Db;
using database::DbPool;
using database::Statement;

constexpr std::string_view kSelectProfileById =
    "SELECT id, account_user_id, email, display_name, org_id, org_name, avatar_url, avatar_updated_at, pinned, state, "
    "created_at, last_active_at FROM profiles WHERE id = ?1";
constexpr std::string_view kSelectProfilesInListOrder =
    "SELECT id, account_user_id, email, display_name, org_id, org_name, avatar_url, avatar_updated_at, pinned, state, "
    "created_at, last_active_at FROM profiles ORDER BY pinned DESC, last_active_at DESC, created_at ASC";
constexpr int kStateColumn = 9;

Error not_empty_error(std::string_view what) {
    return Error{std::string(what) + " must not be empty", ErrorKind::InvalidInput, std::nullopt};
}

Error profile_not_found() { return Error{std::string(kProfileNotFound), ErrorKind::NotFound, std::nullopt}; }

Result<DbPool*> shared_pool(AppHandle const& app) { return app.states().get<DbPool>(); }

// The lease manager's count; a process without one (tests of this folder) has no sessions.
std::map<std::string, std::uint64_t> active_session_counts(AppHandle const& app) {
    auto source = app.states().get<ActiveSessionSource>();
    return source ? (*source)->counts() : ActiveSessionSource::Counts{};
}

Result<bool> has_precise_session(AppHandle const& app, std::string_view profile_id) {
    auto descriptor = TRY(CredentialDescriptor::profile(profile_id, ProfileCredentialKind::UserSessionId));
    auto stored = TRY(credential_store::read(app, descriptor));
    return stored.has_value();
}

Result<bool> pending_revocation(AppHandle const& app, DbPool& pool, Profile const& profile) {
    if (profile.state != ProfileState::Removing) return false;
    if (TRY(revocation_queue::has_pending(app, profile.id))) return true;
    return removal_awaits_revocation(pool, profile.id);
}

void audit(AppHandle const& app, std::string_view profile_id, std::string_view event, std::string_view detail) {
    // The audit trail never decides the outcome of a profile operation.
    (void)identity_audit::append(app, profile_id, event, detail);
}

}  // namespace

// ---- Records ----

std::string_view state_text(ProfileState state) { return json_tag(state); }

Result<ProfileState> parse_profile_state(std::string_view text) {
    for (auto const& [state, tag] : JsonEnum<ProfileState>::kTags) {
        if (tag == text) return state;
    }
    return fail(ErrorKind::InvalidInput, "invalid profile state: " + std::string(text));
}

bool can_become_active(ProfileState state) {
    return state == ProfileState::Ready || state == ProfileState::NeedsReauth;
}

nlohmann::ordered_json to_json(Profile const& profile) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = profile.id;
    json["accountUserId"] = profile.account_user_id;
    json["email"] = profile.email;
    json["displayName"] = profile.display_name;
    json["orgId"] = profile.org_id;
    json["orgName"] = profile.org_name;
    json["avatarUrl"] = profile.avatar_url ? nlohmann::ordered_json(*profile.avatar_url) : nullptr;
    json["avatarUpdatedAt"] = profile.avatar_updated_at;
    json["pinned"] = profile.pinned;
    json["state"] = std::string(state_text(profile.state));
    json["createdAt"] = profile.created_at;
    json["lastActiveAt"] = profile.last_active_at;
    json["activeSessions"] = profile.active_sessions;
    json["hasPreciseSession"] = profile.has_precise_session;
    json["pendingRevocation"] = profile.pending_revocation;
    return json;
}

nlohmann::ordered_json to_json(std::vector<Profile> const& profiles) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto const& profile : profiles)
        array.push_back(to_json(profile));
    return array;
}

// ---- Registry ----

Result<Profile> row_to_profile(Statement const& row) {
    Profile profile;
    profile.id = TRY(row.get<std::string>(0));
    profile.account_user_id = TRY(row.get<std::string>(1));
    profile.email = TRY(row.get<std::string>(2));
    profile.display_name = TRY(row.get<std::string>(3));
    profile.org_id = TRY(row.get<std::string>(4));
    profile.org_name = TRY(row.get<std::string>(5));
    profile.avatar_url = TRY(row.get<std::optional<std::string>>(6));
    profile.avatar_updated_at = TRY(row.get<std::int64_t>(7));
    profile.pinned = TRY(row.get<std::int64_t>(8)) != 0;
    auto const state_column = TRY(row.get<std::string>(kStateColumn));
    auto state = parse_profile_state(state_column);
    if (!state) {
        return fail(ErrorKind::Corrupt, "Conversion error from type Text at index: " + std::to_string(kStateColumn) +
                                            ", " + state.error().message);
    }
    profile.state = *state;
    profile.created_at = TRY(row.get<std::int64_t>(10));
    profile.last_active_at = TRY(row.get<std::int64_t>(11));
    return profile;
}

Result<std::optional<Profile>> get_profile(Db& db, std::string_view profile_id) {
    auto statement = TRY(db.prepare_cached(kSelectProfileById));
    TRY(statement.bind_all(profile_id));
    if (TRY(statement.step()) == database::StepResult::Done) return std::optional<Profile>();
    auto profile = row_to_profile(statement);
    statement.reset();
    if (!profile) return fail(std::move(profile).error());
    return std::optional<Profile>(std::move(*profile));
}

Result<std::vector<Profile>> list_profiles(Db& db) {
    auto statement = TRY(db.prepare_cached(kSelectProfilesInListOrder));
    TRY(statement.bind_all());
    std::vector<Profile> profiles;
    while (TRY(statement.step()) == database::StepResult::Row) {
        profiles.push_back(TRY(row_to_profile(statement)));
    }
    return profiles;
}

Result<Profile> create_profile(Db& db, CreateProfileInput const& input, std::int64_t now) {
    std::pair<std::string_view, std::string_view> const required[] = {
        {input.account_user_id, "account user id"}, {input.email, "email"},
        {input.display_name, "display name"},       {input.org_id, "organization id"},
        {input.org_name, "organization name"},
    };
    for (auto const& [text, what] : required) {
        if (unicode::is_blank(text)) return fail(not_empty_error(what));
    }
    Profile profile{.id = new_uuid_v4_string(),
                    .account_user_id = input.account_user_id,
                    .email = input.email,
                    .display_name = input.display_name,
                    .org_id = input.org_id,
                    .org_name = input.org_name,
                    .avatar_url = input.avatar_url,
                    .state = input.state.value_or(ProfileState::Provisioning),
                    .created_at = now,
                    .last_active_at = now};
    auto inserted = db.execute(
        "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, avatar_url, "
        "avatar_updated_at, pinned, state, created_at, last_active_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        profile.id, profile.account_user_id, profile.email, profile.display_name, profile.org_id, profile.org_name,
        profile.avatar_url, profile.avatar_updated_at, std::int64_t{0}, state_text(profile.state), profile.created_at,
        profile.last_active_at);
    if (!inserted) {
        if (inserted.error().message.find("UNIQUE constraint failed") != std::string::npos) {
            return fail(ErrorKind::AlreadyExists, std::string(kDuplicateProfile));
        }
        return fail(std::move(inserted).error());
    }
    return profile;
}

Result<Profile> update_profile(Db& db, UpdateProfileInput const& input) {
    auto stored = TRY(get_profile(db, input.id));
    if (!stored) return fail(profile_not_found());
    Profile profile = std::move(*stored);
    bool const leaves_removal =
        profile.state == ProfileState::Removing && input.state && *input.state != ProfileState::Removing;
    profile.pinned = input.pinned.value_or(profile.pinned);
    profile.state = input.state.value_or(profile.state);
    auto savepoint = TRY(database::Savepoint::begin(db, "update_profile"));
    TRY(db.execute("UPDATE profiles SET pinned = ?2, state = ?3 WHERE id = ?1", profile.id,
                   std::int64_t{profile.pinned ? 1 : 0}, state_text(profile.state)));
    // A removal that was given up must not let a later one skip revocations it never made (keys
    // and sessions of a new sign-in) or inherit its "remove anyway".
    if (leaves_removal) {
        TRY(db.execute(
            "DELETE FROM profile_journal WHERE profile_id = ?1 AND step IN ('removal_forced', "
            "'removal_agents_stopped', 'removal_leases_revoked', 'removal_keys_revoked', 'session_revoked_precise', "
            "'removal_purged')",
            profile.id));
    }
    TRY(savepoint.commit());
    return profile;
}

Result<Profile> sync_account_profile(Db& db, std::string_view profile_id,
                                     std::optional<std::string> const& display_name,
                                     std::optional<AvatarChange> const& avatar) {
    auto stored = TRY(get_profile(db, profile_id));
    if (!stored) return fail(profile_not_found());
    std::string const name = display_name.value_or(stored->display_name);
    if (unicode::is_blank(name)) return fail(not_empty_error("display name"));
    auto const avatar_url = avatar ? avatar->url : stored->avatar_url;
    auto const avatar_time = avatar ? avatar->updated_at : stored->avatar_updated_at;
    // Display name and avatar belong to the account, so every workspace profile of it follows.
    TRY(db.execute(
        "UPDATE profiles SET display_name = ?2, avatar_url = ?3, avatar_updated_at = ?4 WHERE account_user_id = ?1",
        stored->account_user_id, name, avatar_url, avatar_time));
    auto reread = TRY(get_profile(db, profile_id));
    if (!reread) return fail(ErrorKind::NotFound, "Profile not found after synchronization");
    return std::move(*reread);
}

Result<void> journal_step(Db& db, std::string_view profile_id, std::string_view step, std::int64_t created_at) {
    if (unicode::is_blank(step)) return fail(not_empty_error("journal step"));
    if (!TRY(get_profile(db, profile_id))) return fail(profile_not_found());
    // OR IGNORE: a resumed workflow records its steps again; the first time stays.
    TRY(db.execute("INSERT OR IGNORE INTO profile_journal (profile_id, step, created_at) VALUES (?1, ?2, ?3)",
                   profile_id, step, created_at));
    return {};
}

Result<bool> journal_has_step(Db& db, std::string_view profile_id, std::string_view step) {
    auto const found = TRY(db.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM profile_journal WHERE profile_id = ?1 AND step = ?2)", profile_id, step));
    return found != 0;
}

// ---- Shared ----

Result<std::int64_t> now_unix_seconds(Clock const& clock) {
    std::int64_t const ms = clock.now_ms();
    if (ms < 0) {
        return fail(ErrorKind::Internal,
                    "system clock is before Unix epoch: the clock reads " + std::to_string(-ms) + " ms before 1970");
    }
    return ms / 1000;
}

Result<bool> removal_awaits_revocation(DbPool& pool, std::string_view profile_id) {
    return pool.with_connection([&](Db& db) -> Result<bool> {
        if (!TRY(journal_has_step(db, profile_id, kRemovalAgentsStopped))) return false;
        return !TRY(journal_has_step(db, profile_id, kRemovalPurged));
    });
}

// ---- Commands ----

boost::asio::awaitable<Result<std::vector<Profile>>> profiles_list(AppHandle& app, DbPool& pool) {
    auto listed = co_await run_blocking(app.runtime(), [&] { return pool.with_connection(list_profiles); });
    auto profiles = CO_TRY(std::move(listed));
    auto const counts = active_session_counts(app);
    // Keyring reads are D-Bus round trips: off the run-time's threads, and never under the pool's
    // lock or the lease lock.
    auto filled = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        for (auto& profile : profiles) {
            auto const count = counts.find(profile.id);
            profile.active_sessions = count == counts.end() ? 0 : count->second;
            profile.has_precise_session = TRY(has_precise_session(app, profile.id));
            profile.pending_revocation = TRY(pending_revocation(app, pool, profile));
        }
        return {};
    });
    CO_TRY(std::move(filled));
    co_return profiles;
}

Result<Profile> profiles_create(AppHandle const& app, DbPool& pool, CreateProfileInput const& input,
                                Clock const& clock) {
    auto const now = TRY(now_unix_seconds(clock));
    auto const existing = TRY(pool.with_connection(list_profiles));
    auto profile = TRY(pool.with_connection([&](Db& db) { return create_profile(db, input, now); }));
    // Records from before profiles go to the first profile of the device, and only to it.
    if (existing.empty()) TRY(assign_unowned_rows(pool, profile.id));
    audit(app, profile.id, "profile_created", "provisioning started");
    return profile;
}

Result<Profile> profiles_set_active(AppHandle const& app, DbPool& pool, std::string_view profile_id,
                                    Clock const& clock) {
    auto const now = TRY(now_unix_seconds(clock));
    auto profile = TRY(set_active_profile(app, pool, profile_id, now));
    audit(app, profile.id, "profile_switched", "foreground selected");
    return profile;
}

Result<Profile> profiles_begin_removal(DbPool& pool, std::string_view profile_id) {
    return pool.with_connection([&](Db& db) {
        return update_profile(
            db,
            UpdateProfileInput{.id = std::string(profile_id), .pinned = std::nullopt, .state = ProfileState::Removing});
    });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_list_command(AppHandle& app) {
    auto pool = CO_TRY(shared_pool(app));
    auto listed = co_await profiles_list(app, *pool);
    auto profiles = CO_TRY(std::move(listed));
    co_return to_json(profiles);
}

Result<nlohmann::ordered_json> profiles_get_active_command(AppHandle& app) {
    auto pool = TRY(shared_pool(app));
    auto const profile = TRY(active_profile(app, *pool));
    if (!profile) return nlohmann::ordered_json(nullptr);
    return to_json(*profile);
}

Result<nlohmann::ordered_json> profiles_set_active_command(AppHandle& app, std::string const& profile_id) {
    auto pool = TRY(shared_pool(app));
    return to_json(TRY(profiles_set_active(app, *pool, profile_id, system_clock())));
}

Result<nlohmann::ordered_json> profiles_create_command(AppHandle& app, CreateProfileInput const& input) {
    auto pool = TRY(shared_pool(app));
    return to_json(TRY(profiles_create(app, *pool, input, system_clock())));
}

Result<nlohmann::ordered_json> profiles_update_command(AppHandle& app, UpdateProfileInput input) {
    auto pool = TRY(shared_pool(app));
    return to_json(TRY(pool->with_connection([&](Db& db) { return update_profile(db, input); })));
}

Result<nlohmann::ordered_json> profiles_begin_removal_command(AppHandle& app, std::string const& profile_id) {
    auto pool = TRY(shared_pool(app));
    return to_json(TRY(profiles_begin_removal(*pool, profile_id)));
}

}  // namespace tavro::profiles

// ---- Command inputs ----

tavro::Result<tavro::profiles::CreateProfileInput> tavro::JsonRead<tavro::profiles::CreateProfileInput>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct CreateProfileInput");
    profiles::CreateProfileInput input{
        .account_user_id = object.required<std::string>("accountUserId"),
        .email = object.required<std::string>("email"),
        .display_name = object.required<std::string>("displayName"),
        .org_id = object.required<std::string>("orgId"),
        .org_name = object.required<std::string>("orgName"),
        .avatar_url = object.optional<std::string>("avatarUrl"),
        .state = object.optional<profiles::ProfileState>("state"),
    };
    return object.finish(std::move(input));
}

tavro::Result<tavro::profiles::UpdateProfileInput> tavro::JsonRead<tavro::profiles::UpdateProfileInput>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct UpdateProfileInput");
    profiles::UpdateProfileInput input{
        .id = object.required<std::string>("id"),
        .pinned = object.optional<bool>("pinned"),
        .state = object.optional<profiles::ProfileState>("state"),
    };
    return object.finish(std::move(input));
}
