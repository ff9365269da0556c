#pragma once
// Which profile owns what: the active profile (the settings key "activeProfileId" of
// "settings.json", served from the in-memory store), switching it, the owner of a conversation
// or a meeting, and handing the records from before profiles to the first profile.
//
// Nearly every subsystem calls active_profile_id and profile_id_for_conversation on its hot
// path: both answer from memory and one cached statement. Every function here blocks (the
// settings file on save, the pool's lock); call them from the dispatcher's thread for a
// direct command or from the blocking pool, never while holding the pool's lock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_emitter.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "profiles/profiles.hpp"

namespace tavro {

class AppHandle;

namespace profiles {

inline constexpr std::string_view kActiveProfileKey = "activeProfileId";
// Sent to the page and to backend listeners after a profile became active; payload: the id as a
// JSON string.
inline constexpr std::string_view kProfileActivatedEvent = "tavro:profile-activated";
inline constexpr std::string_view kConversationWithoutOwner = "Conversation has no owning profile";
inline constexpr std::string_view kMeetingWithoutOwner = "Meeting has no owning profile";

// The stored id when it is a JSON string, nothing when absent or of another type. Fails only when
// "settings.json" cannot be opened, with the store's text.
Result<std::optional<std::string>> active_profile_id(AppHandle const& app);

// The profile the stored id names; nothing when none is stored or its row is gone.
Result<std::optional<Profile>> active_profile(AppHandle const& app, database::DbPool& pool);

// Makes a `ready` or `needs_reauth` profile the active one, in this fixed order:
//   1. read the profile ("Profile not found"; "Profile cannot become active while it is {state}"),
//   2. write "activeProfileId" and save "settings.json" (the store's error; nothing else changed:
//      the previous id stays in memory too),
//   3. move its last_active_at to `now` and read it again (the database's error; the settings
//      already name the profile, and reconcile_active_profile finishes the step at the next start),
//   4. emit kProfileActivatedEvent (a failed delivery is only logged).
// Answers the re-read profile.
Result<Profile> set_active_profile(AppHandle const& app, database::DbPool& pool, std::string_view profile_id,
                                   std::int64_t now);

// Deletes "activeProfileId" and saves; no event. Succeeds when none was stored.
Result<void> clear_active_profile(AppHandle const& app);

// For the start-up reconciliation. An activation interrupted after its settings write leaves the
// active profile with an older last_active_at than the one it replaced. When the stored id names a
// `ready` or `needs_reauth` profile whose last_active_at is below that of another such profile,
// its last_active_at becomes `now`. Answers whether it changed anything; sends no event.
Result<bool> reconcile_active_profile(AppHandle const& app, database::DbPool& pool, std::int64_t now);

// The owner of a record, through the shared DbPool of the app's state registry. A missing row or
// a NULL owner fail with kConversationWithoutOwner / kMeetingWithoutOwner (NotFound).
Result<std::string> profile_id_for_conversation(AppHandle const& app, std::string_view conversation_id);
Result<std::string> profile_id_for_meeting(AppHandle const& app, std::string_view meeting_id);

// Gives every ownerless row (profile_id NULL) of conversations, meetings, runs, runtime_sessions,
// archived_employees, sync_outbox and pending_memory_source_erase to the profile, in one
// transaction under the pool's lock: on any failure nothing is assigned. Rows with an owner are
// never touched, so a repeat changes nothing. The id is not checked against the registry.
Result<void> assign_unowned_rows(database::DbPool& pool, std::string_view profile_id);

// The opposite, on the caller's connection and inside the caller's transaction: every row of the
// seven tables owned by the profile goes back to no owner, so that discarding a profile that never
// finished its sign-in leaves the history it received for the next first profile.
Result<void> release_owned_rows(database::Db& db, std::string_view profile_id);

// The backend side of kProfileActivatedEvent: calls `on_activated` with the payload when it is a
// JSON string, nothing otherwise. Runs on the emitting thread, so the callback must only start
// its work (a task on the run-time), never wait for it. The application's setup keeps the
// subscription for the process life and hands the id to the phone bridge's automatic start.
EventSubscription listen_for_profile_activation(EventEmitter& events,
                                                std::function<void(std::optional<std::string>)> on_activated);

}  // namespace profiles
}  // namespace tavro
