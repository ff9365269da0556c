#pragma once
// The workspace profile registry: the `profiles` and `profile_journal` tables of "chat.db" (their
// DDL and avatar repair run in database/schema.cpp as the first schema step), the
// Profile record every profile command answers, and the journal of completed workflow steps
// that lets the removal and the inaugural migration resume.
//
// Every operation here takes a connection from its caller (in practice the one lent by
// DbPool::with_connection), runs plain statements without a transaction of its own and keeps
// no state: safe from any thread that may use that connection. Times are Unix seconds.
//
// The profile commands (page-facing) are declared at the end; the active profile and the owner
// lookups are in profile_ownership.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro {

class AppHandle;
class Clock;

namespace profiles {

// In this order; the text form (table and JSON) is exactly the tag.
enum class ProfileState { Provisioning, Ready, NeedsReauth, Removing };

std::string_view state_text(ProfileState state);
// Fails (InvalidInput) on any other text with "invalid profile state: {text}".
Result<ProfileState> parse_profile_state(std::string_view text);
// Only these two may become the active profile.
bool can_become_active(ProfileState state);

struct Profile {
    std::string id;
    std::string account_user_id;
    std::string email;
    std::string display_name;
    std::string org_id;
    std::string org_name;
    std::optional<std::string> avatar_url;
    std::int64_t avatar_updated_at = 0;
    bool pinned = false;
    ProfileState state = ProfileState::Provisioning;
    std::int64_t created_at = 0;
    std::int64_t last_active_at = 0;
    // Filled only by profiles_list; every registry operation leaves them 0 and false.
    std::uint64_t active_sessions = 0;
    bool has_precise_session = false;
    bool pending_revocation = false;

    bool operator==(Profile const&) const = default;
};

// The 15 keys, always present, in the page's order: id, accountUserId, email, displayName, orgId,
// orgName, avatarUrl (null when none), avatarUpdatedAt, pinned, state, createdAt, lastActiveAt,
// activeSessions, hasPreciseSession, pendingRevocation.
nlohmann::ordered_json to_json(Profile const& profile);
nlohmann::ordered_json to_json(std::vector<Profile> const& profiles);

// Keys not listed are ignored; a missing required key, a repeated key or a wrong type fails with
// the JSON reader's text.
struct CreateProfileInput {
    std::string account_user_id;
    std::string email;
    std::string display_name;
    std::string org_id;
    std::string org_name;
    std::optional<std::string> avatar_url;  // absent or null: no avatar
    std::optional<ProfileState> state;      // absent or null: provisioning
};

struct UpdateProfileInput {
    std::string id;
    std::optional<bool> pinned;         // absent or null: keep
    std::optional<ProfileState> state;  // absent or null: keep
};

// A new avatar for every profile of an account: the reference (nullopt removes it) and when it
// changed.
struct AvatarChange {
    std::optional<std::string> url;
    std::int64_t updated_at = 0;
};

// Page-facing texts that other subsystems compare against.
inline constexpr std::string_view kProfileNotFound = "Profile not found";
inline constexpr std::string_view kDuplicateProfile = "That account and workspace already exist on this device";

// ---- Registry operations ----

// Columns 0..11 of the current row in table order (id .. last_active_at). A stored state outside
// the four fails the read (Corrupt) with "Conversion error from type Text at index: 9, invalid
// profile state: {text}"; a column of the wrong type fails with the database's own text.
Result<Profile> row_to_profile(database::Statement const& row);

Result<std::optional<Profile>> get_profile(database::Db& db, std::string_view profile_id);
// Pinned first, then the most recently active, ties by the oldest creation. A row that cannot be
// read fails the whole list.
Result<std::vector<Profile>> list_profiles(database::Db& db);

// Checks that the five texts are not blank ("{} must not be empty" naming "account user id",
// "email", "display name", "organization id" or "organization name", in that order), stores them
// untrimmed under a new random id with both times `now`, and answers the record as built. A second
// profile of the same account and workspace fails with kDuplicateProfile (AlreadyExists).
Result<Profile> create_profile(database::Db& db, CreateProfileInput const& input, std::int64_t now);
// Writes the given pinned flag and state over the stored ones (any state over any other); an
// unknown id fails with kProfileNotFound (NotFound). A profile leaving `removing` loses the
// removal's journal steps with it (all or nothing).
Result<Profile> update_profile(database::Db& db, UpdateProfileInput const& input);
// Gives every profile of the same account the display name (given, else the stored one; blank
// fails with "display name must not be empty") and, when `avatar` is given, its reference and
// time. Answers the profile re-read; "Profile not found after synchronization" if it vanished.
Result<Profile> sync_account_profile(database::Db& db, std::string_view profile_id,
                                     std::optional<std::string> const& display_name,
                                     std::optional<AvatarChange> const& avatar);

// Records that `step` of a workflow is done for the profile. The first record of a step stays
// (its time included); recording it again succeeds and changes nothing. A blank step fails with
// "journal step must not be empty" before anything is read; an unknown profile with
// kProfileNotFound.
Result<void> journal_step(database::Db& db, std::string_view profile_id, std::string_view step,
                          std::int64_t created_at);
Result<bool> journal_has_step(database::Db& db, std::string_view profile_id, std::string_view step);

// ---- Shared by the profile commands and the workflows that build on them ----

// Whole Unix seconds of `clock`; a clock set before 1970 fails with
// "system clock is before Unix epoch: {}".
Result<std::int64_t> now_unix_seconds(Clock const& clock);

// Journal steps of the removal that decide whether it still owes credential revocations.
inline constexpr std::string_view kRemovalAgentsStopped = "removal_agents_stopped";
inline constexpr std::string_view kRemovalPurged = "removal_purged";

// True while the removal journal stands between "removal_agents_stopped" and "removal_purged".
Result<bool> removal_awaits_revocation(database::DbPool& pool, std::string_view profile_id);

// ---- The profile commands ----
// Each one does exactly what its command does; `clock` gives "now". Failures are the page's
// messages. The database steps hold the pool's lock only for their own statements.

// Every profile with the three computed fields filled in: activeSessions from the credential
// leases, hasPreciseSession from the profile's session-id credential, pendingRevocation (removing
// profiles only) from the revocation queue and then the removal journal. Any failure fails all.
boost::asio::awaitable<Result<std::vector<Profile>>> profiles_list(AppHandle& app, database::DbPool& pool);
// Creates the profile; the first one of an empty registry also receives every ownerless record.
// Audits "profile_created" ("provisioning started"); an audit failure is ignored.
Result<Profile> profiles_create(AppHandle const& app, database::DbPool& pool, CreateProfileInput const& input,
                                Clock const& clock);
// set_active_profile, then the "profile_switched" audit ("foreground selected").
Result<Profile> profiles_set_active(AppHandle const& app, database::DbPool& pool, std::string_view profile_id,
                                    Clock const& clock);
// Moves the profile to `removing`, keeping its pinned flag; nothing else changes.
Result<Profile> profiles_begin_removal(database::DbPool& pool, std::string_view profile_id);

// The handlers of the command table (errors reach the page unchanged).
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_list_command(AppHandle& app);
Result<nlohmann::ordered_json> profiles_get_active_command(AppHandle& app);
Result<nlohmann::ordered_json> profiles_set_active_command(AppHandle& app, std::string const& profile_id);
Result<nlohmann::ordered_json> profiles_create_command(AppHandle& app, CreateProfileInput const& input);
Result<nlohmann::ordered_json> profiles_update_command(AppHandle& app, UpdateProfileInput input);
Result<nlohmann::ordered_json> profiles_begin_removal_command(AppHandle& app, std::string const& profile_id);

}  // namespace profiles

template <>
struct JsonEnum<profiles::ProfileState> {
    static constexpr std::array<std::pair<profiles::ProfileState, std::string_view>, 4> kTags{{
        {profiles::ProfileState::Provisioning, "provisioning"},
        {profiles::ProfileState::Ready, "ready"},
        {profiles::ProfileState::NeedsReauth, "needs_reauth"},
        {profiles::ProfileState::Removing, "removing"},
    }};
};

template <>
struct JsonRead<profiles::CreateProfileInput> {
    static Result<profiles::CreateProfileInput> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<profiles::UpdateProfileInput> {
    static Result<profiles::UpdateProfileInput> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
