#include "profiles/profile_ownership.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace tavro::profiles {

namespace {

using database::Db;
using database::DbPool;

log::Logger& profiles_log() {
    static auto& logger = log::get("profiles");
    return logger;
}

// The ownership columns, in the order they are handed over. Constants, so no name is ever
// formatted into SQL.
constexpr std::array<std::string_view, 7> kAssignUnowned = {
    "UPDATE conversations SET profile_id = ?1 WHERE profile_id IS NULL",
    "UPDATE meetings SET profile_id = ?1 WHERE profile_id IS NULL",
    "UPDATE runs SET profile_id = ?1 WHERE profile_id IS NULL",
    "UPDATE runtime_sessions SET profile_id = ?1 WHERE profile_id IS NULL",
    "UPDATE archived_employees SET profile_id = ?1 WHERE profile_id IS NULL",
    "UPDATE sync_outbox SET profile_id = ?1 WHERE profile_id IS NULL",
    "UPDATE pending_memory_source_erase SET profile_id = ?1 WHERE profile_id IS NULL",
};

constexpr std::array<std::string_view, 7> kReleaseOwned = {
    "UPDATE conversations SET profile_id = NULL WHERE profile_id = ?1",
    "UPDATE meetings SET profile_id = NULL WHERE profile_id = ?1",
    "UPDATE runs SET profile_id = NULL WHERE profile_id = ?1",
    "UPDATE runtime_sessions SET profile_id = NULL WHERE profile_id = ?1",
    "UPDATE archived_employees SET profile_id = NULL WHERE profile_id = ?1",
    "UPDATE sync_outbox SET profile_id = NULL WHERE profile_id = ?1",
    "UPDATE pending_memory_source_erase SET profile_id = NULL WHERE profile_id = ?1",
};

// Puts the active id back as it was before a change whose save failed: otherwise memory would
// name a profile the file does not, and the next save of any setting would finish half an
// activation. Left alone when someone has changed the key since.
void restore_active_id(StoreFile& settings, std::optional<nlohmann::json> const& previous,
                       std::optional<nlohmann::json> const& attempted) {
    if (settings.get(kActiveProfileKey) != attempted) return;
    if (previous) {
        settings.set(std::string(kActiveProfileKey), *previous);
    } else {
        settings.remove(kActiveProfileKey);
    }
}

Result<std::string> owner_of(AppHandle const& app, std::string_view sql, std::string_view record_id,
                             std::string_view without_owner) {
    auto pool = TRY(app.states().get<DbPool>());
    auto owner = TRY(
        pool->with_connection([&](Db& db) { return db.query_optional<std::optional<std::string>>(sql, record_id); }));
    if (!owner || !*owner) return fail(ErrorKind::NotFound, std::string(without_owner));
    return std::move(**owner);
}

}  // namespace

Result<std::optional<std::string>> active_profile_id(AppHandle const& app) {
    return database::active_profile_id(app.stores());
}

Result<std::optional<Profile>> active_profile(AppHandle const& app, DbPool& pool) {
    auto const id = TRY(active_profile_id(app));
    if (!id) return std::optional<Profile>();
    return pool.with_connection([&](Db& db) { return get_profile(db, *id); });
}

Result<Profile> set_active_profile(AppHandle const& app, DbPool& pool, std::string_view profile_id, std::int64_t now) {
    auto const stored = TRY(pool.with_connection([&](Db& db) { return get_profile(db, profile_id); }));
    if (!stored) return fail(ErrorKind::NotFound, std::string(kProfileNotFound));
    if (!can_become_active(stored->state)) {
        return fail(ErrorKind::InvalidInput,
                    "Profile cannot become active while it is " + std::string(state_text(stored->state)));
    }

    // Settings first: a crash from here on leaves the profile active with a stale last_active_at,
    // which reconcile_active_profile repairs; the other order could leave a profile that looks
    // just activated while another one is in use.
    auto settings = TRY(app.stores().open(kSettingsStore));
    auto const previous = settings->get(kActiveProfileKey);
    nlohmann::json const attempted(std::string{profile_id});
    settings->set(std::string(kActiveProfileKey), attempted);
    if (auto saved = settings->save(); !saved) {
        restore_active_id(*settings, previous, attempted);
        return fail(std::move(saved).error());
    }

    auto activated = TRY(pool.with_connection([&](Db& db) -> Result<Profile> {
        TRY(db.execute("UPDATE profiles SET last_active_at = ?2 WHERE id = ?1", profile_id, now));
        auto reread = TRY(get_profile(db, profile_id));
        if (!reread) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
        return std::move(*reread);
    }));

    if (auto sent = app.events().emit(kProfileActivatedEvent, attempted); !sent) {
        profiles_log().warn("[Profiles] Failed to notify listeners of activation: {}", sent.error().message);
    }
    return activated;
}

Result<void> clear_active_profile(AppHandle const& app) {
    auto settings = TRY(app.stores().open(kSettingsStore));
    auto const previous = settings->get(kActiveProfileKey);
    settings->remove(kActiveProfileKey);
    if (auto saved = settings->save(); !saved) {
        restore_active_id(*settings, previous, std::nullopt);
        return fail(std::move(saved).error());
    }
    return {};
}

Result<bool> reconcile_active_profile(AppHandle const& app, DbPool& pool, std::int64_t now) {
    auto const id = TRY(active_profile_id(app));
    if (!id) return false;
    return pool.with_connection([&](Db& db) -> Result<bool> {
        auto const profiles = TRY(list_profiles(db));
        Profile const* active = nullptr;
        std::int64_t newest_other = 0;
        for (auto const& profile : profiles) {
            if (!can_become_active(profile.state)) continue;
            if (profile.id == *id) {
                active = &profile;
            } else {
                newest_other = std::max(newest_other, profile.last_active_at);
            }
        }
        // Only an activatable active profile is finished here; a dangling or refused id is the
        // start-up reconciliation's to replace.
        if (active == nullptr || active->last_active_at >= newest_other) return false;
        TRY(db.execute("UPDATE profiles SET last_active_at = ?2 WHERE id = ?1", active->id,
                       std::max(now, newest_other)));
        return true;
    });
}

Result<std::string> profile_id_for_conversation(AppHandle const& app, std::string_view conversation_id) {
    return owner_of(app, "SELECT profile_id FROM conversations WHERE id = ?1", conversation_id,
                    kConversationWithoutOwner);
}

Result<std::string> profile_id_for_meeting(AppHandle const& app, std::string_view meeting_id) {
    return owner_of(app, "SELECT profile_id FROM meetings WHERE id = ?1", meeting_id, kMeetingWithoutOwner);
}

Result<void> assign_unowned_rows(DbPool& pool, std::string_view profile_id) {
    return pool.with_connection([&](Db& db) -> Result<void> {
        // One transaction under the pool's lock: no table keeps a partial assignment, and no other
        // writer of the shared connection runs between the updates.
        auto transaction = TRY(database::Transaction::begin(db));
        for (auto const sql : kAssignUnowned)
            TRY(db.execute(sql, profile_id));
        return transaction.commit();
    });
}

Result<void> release_owned_rows(Db& db, std::string_view profile_id) {
    for (auto const sql : kReleaseOwned)
        TRY(db.execute(sql, profile_id));
    return {};
}

EventSubscription listen_for_profile_activation(EventEmitter& events,
                                                std::function<void(std::optional<std::string>)> on_activated) {
    return events.listen(std::string(kProfileActivatedEvent),
                         [on_activated = std::move(on_activated)](nlohmann::json const& payload) {
                             if (payload.is_string()) {
                                 on_activated(payload.get<std::string>());
                             } else {
                                 on_activated(std::nullopt);
                             }
                         });
}

}  // namespace tavro::profiles
