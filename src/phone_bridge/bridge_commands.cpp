/*
 * Carries out the page's bridge commands by combining stored settings with calls on the shared
 * DadodBridgeManager. Commands that switch, pair, reset or readdress the bridge first pass
 * require_owner_or_unowned; the folder list and chat consent belong to the active profile and skip
 * that check. Settings are written before the process is touched, so a later failure can leave the
 * new setting stored, except in enable_and_start, which rolls back. Auto-start and the updater
 * port drive the same manager without an owner check of the caller, and removal of the owner takes
 * the manager's locks itself.
 */
#include "phone_bridge/bridge_commands.hpp"

#include <nlohmann/json.hpp>

#include "agent_threads/bridge_supervisor.hpp"
#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "phone_bridge/bridge_paths.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/recent_sessions.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::phone_bridge {

namespace {

log::Logger& commands_log() {
    static log::Logger& logger = log::get("commands::dadod_bridge");
    return logger;
}

Result<std::string> active_profile_or(AppHandle const& app, std::string_view missing) {
    auto active = TRY(profiles::active_profile_id(app));
    if (!active) return fail(ErrorKind::NotFound, std::string(missing));
    return *active;
}

// A phone paired or switched by another profile would act as the owner: only the owner, or anyone
// while nobody owns remote access, may change it.
Result<void> require_owner_or_unowned(AppHandle const& app) {
    auto owner = stored_owner_profile_id(app);
    // With no owner stored, the active profile is not even looked up, so the check passes without
    // one.
    if (!owner) return {};
    auto active = TRY(profiles::active_profile_id(app));
    // Both sides are optional here: an owner with no active profile compares unequal and is
    // refused as well.
    if (active != owner) return fail(ErrorKind::Unauthorized, std::string(kManagedByAnotherProfile));
    return {};
}

// Stores the switch on with an owner, starts the bridge, and undoes both when the start fails.
boost::asio::awaitable<Result<void>> enable_and_start(AppHandle& app, DadodBridgeManager& bridge) {
    // Has to be read before owner_profile_id, which can leave an owner stored. Afterwards a first
    // enable could not be told from a repeated one, and a failed start would clear an owner that
    // was there before.
    bool const had_owner = stored_owner_profile_id(app).has_value();
    CO_TRY(owner_profile_id(app));
    if (auto stored = set_enabled(app, true); !stored) {
        if (!had_owner) (void)clear_owner_profile_id(app);
        co_return fail(std::move(stored).error());
    }
    auto starting = bridge.start(app);
    // The caller gets the start's own error; errors from the two undo steps are dropped so that
    // they cannot replace it.
    if (auto started = co_await std::move(starting); !started) {
        (void)set_enabled(app, false);
        if (!had_owner) (void)clear_owner_profile_id(app);
        co_return fail(std::move(started).error());
    }
    co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_status(State<DadodBridgeManager> manager) {
    co_return to_json(manager.get().status());
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_enable(AppHandle& app,
                                                                           State<DadodBridgeManager> manager) {
    CO_TRY(require_owner_or_unowned(app));
    auto enabling = enable_and_start(app, manager.get());
    CO_TRY(co_await std::move(enabling));
    co_return to_json(manager.get().status());
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_disable(AppHandle& app,
                                                                            State<DadodBridgeManager> manager) {
    CO_TRY(require_owner_or_unowned(app));
    // The switch goes off before the stop. If the stop then fails, the error is returned but
    // auto_start_if_enabled will not bring the bridge back.
    CO_TRY(set_enabled(app, false));
    auto stopping = manager.get().stop(app);
    CO_TRY(co_await std::move(stopping));
    co_return to_json(manager.get().status());
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_update_roots(AppHandle& app,
                                                                                 State<DadodBridgeManager> manager,
                                                                                 std::vector<std::string> roots) {
    auto const active = CO_TRY(active_profile_or(app, kNoActiveAccountProfile));
    auto const normal = normalize_roots(roots);
    // Each profile may save its own list, owner or not. The save comes first, so an error from the
    // notification below does not mean the list was lost.
    CO_TRY(save_advertised_roots(app, active, normal));
    auto const owner = stored_owner_profile_id(app);
    auto& bridge = manager.get();
    auto exists = bridge.process_exists();
    // Only the owner's list concerns the running process. If p1 owns the bridge and p2 is active,
    // p2's list is stored and nothing is sent; the process is not asked about either.
    if (owner == active && co_await std::move(exists)) {
        auto getting = bridge.slot()->running_stdin();
        auto handle = CO_TRY(co_await std::move(getting));
        // Sends the normalized list, the same one that was saved, so the process and the settings
        // agree.
        auto notifying = agent_threads::notify_supervisor(
            app.runtime(), std::move(handle), roots_update_notification(normal), bridge.timings().notify_limit);
        CO_TRY(co_await std::move(notifying));
    }
    co_return to_json(bridge.status());
}

boost::asio::awaitable<Result<std::string>> dadod_bridge_start_pairing(AppHandle& app,
                                                                       State<DadodBridgeManager> manager) {
    CO_TRY(require_owner_or_unowned(app));
    auto& bridge = manager.get();
    // A bridge in the Running state is left alone and just asked for its payload. Any other state
    // goes through a full stop and start first.
    if (bridge.status().state != DadodBridgeState::Running) {
        // The stop empties the payload slot: only the new process's payload can come back.
        auto stopping = bridge.stop(app);
        CO_TRY(co_await std::move(stopping));
        // A phone paired now must still reach the desktop after a relaunch: the switch goes on.
        auto enabling = enable_and_start(app, bridge);
        CO_TRY(co_await std::move(enabling));
    }
    auto waiting = bridge.wait_for_pairing_payload();
    co_return co_await std::move(waiting);
}

boost::asio::awaitable<Result<nlohmann::json>> dadod_bridge_cancel_pairing(AppHandle& app,
                                                                           State<DadodBridgeManager> manager) {
    CO_TRY(require_owner_or_unowned(app));
    auto cancelling = manager.get().cancel_pairing(app);
    CO_TRY(co_await std::move(cancelling));
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> dadod_bridge_reset_identity(AppHandle& app,
                                                                           State<DadodBridgeManager> manager) {
    CO_TRY(require_owner_or_unowned(app));
    auto resetting = manager.get().reset_identity(app);
    CO_TRY(co_await std::move(resetting));
    co_return nlohmann::json(nullptr);
}

nlohmann::json dadod_bridge_owner(AppHandle& app) {
    auto owner = stored_owner_profile_id(app);
    return owner ? nlohmann::json(*owner) : nlohmann::json(nullptr);
}

nlohmann::json dadod_bridge_get_relay_url(AppHandle& app) {
    auto url = stored_relay_url(app);
    return url ? nlohmann::json(*url) : nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_set_relay_url(AppHandle& app,
                                                                                  State<DadodBridgeManager> manager,
                                                                                  std::string url) {
    CO_TRY(require_owner_or_unowned(app));
    // Normalizing comes before the write, so an address it rejects leaves the stored one
    // unchanged.
    auto const normal = CO_TRY(normalize_relay_url(url));
    CO_TRY(set_relay_url(app, normal));
    auto& bridge = manager.get();
    // The address goes in the configuration line: a running bridge starts again to take it.
    auto exists = bridge.process_exists();
    // Asks for a process, not for the Running state. Without one, the new address just waits in
    // the settings for the next start.
    if (co_await std::move(exists)) {
        auto stopping = bridge.stop(app);
        CO_TRY(co_await std::move(stopping));
        auto starting = bridge.start(app);
        CO_TRY(co_await std::move(starting));
    }
    co_return to_json(bridge.status());
}

Result<nlohmann::json> dadod_bridge_get_advertised_roots(AppHandle& app) {
    auto active = TRY(profiles::active_profile_id(app));
    if (!active) return nlohmann::json(nullptr);
    // The legacy list is adopted only when the active profile is the owner, and before the read
    // below, so that the same call already returns it. The active profile is known to exist here,
    // so two empty values cannot count as a match.
    if (stored_owner_profile_id(app) == active) TRY(adopt_legacy_advertised_roots(app, *active));
    auto list = stored_roots_list(app, roots_key(*active));
    // Null means that no list is stored, which the page can tell from a stored but empty list,
    // sent as [].
    return list ? nlohmann::json(*list) : nlohmann::json(nullptr);
}

Result<bool> dadod_bridge_get_chats_shared(AppHandle& app) {
    auto active = TRY(profiles::active_profile_id(app));
    if (!active) return false;
    return stored_chats_shared(app, *active);
}

Result<nlohmann::json> dadod_bridge_set_chats_shared(AppHandle& app, bool shared) {
    auto const active = TRY(active_profile_or(app, kNoActiveAccountProfile));
    // Consent is kept per profile. Setting it as a profile that is not the owner does not change
    // what shared_chats offers, as that reads the owner's flag.
    TRY(set_chats_shared(app, active, shared));
    return nlohmann::json(nullptr);
}

std::vector<std::string> dadod_bridge_external_claude_roots() { return project_roots(); }

// Takes the handle by value because the coroutine is spawned and can outlive the caller's
// reference. A failed start is only logged and the switch stays on, unlike in enable_and_start, so
// a later activation tries again.
boost::asio::awaitable<void> auto_start_if_enabled(AppHandle app) {
    if (!is_enabled(app)) co_return;
    auto manager = app.states().shared<DadodBridgeManager>();
    if (!manager) co_return;
    auto starting = (*manager)->start(app);
    if (auto started = co_await std::move(starting); !started)
        commands_log().error("[DadodBridge] Auto-start failed: {}", started.error().message);
}

boost::asio::awaitable<void> auto_start_for_activated_profile(AppHandle app, std::optional<std::string> profile_id) {
    if (profile_id) {
        auto owner = stored_owner_profile_id(app);
        // With owner p1, activating p2 ends here and activating p1 goes on. No profile id, or no
        // stored owner, also goes on to the switch test.
        if (owner && *owner != *profile_id) co_return;
    }
    auto starting = auto_start_if_enabled(app);
    co_await std::move(starting);
}

void start_auto_start(AppHandle& app) {
    auto manager = app.states().shared<DadodBridgeManager>();
    if (!manager) return;
    // The listener outlives this call, so it captures its own copy of the handle instead of the
    // reference.
    AppHandle copy = app;
    (*manager)->keep_subscription(
        app.events().listen(std::string(kProfileActivatedEvent), [copy](nlohmann::json const& payload) {
            std::optional<std::string> profile;
            // A payload that is not a string leaves the profile empty, which skips the owner
            // comparison and leaves the decision to the stored switch.
            if (payload.is_string()) profile = payload.get<std::string>();
            copy.runtime().spawn(auto_start_for_activated_profile(copy, std::move(profile)), "dadod bridge auto-start");
        }));
    // Runs after the listener is in place, so an activation arriving in between is not missed.
    app.runtime().spawn(auto_start_if_enabled(app), "dadod bridge auto-start");
}

// Leaves the stored switch as it is here, so stopping for an update does not turn remote access
// off.
boost::asio::awaitable<Result<void>> PhoneBridgePortImpl::stop(AppHandle& app) {
    auto stopping = m_manager->stop(app);
    co_return co_await std::move(stopping);
}

boost::asio::awaitable<Result<void>> PhoneBridgePortImpl::start(AppHandle& app) {
    auto starting = m_manager->start(app);
    co_return co_await std::move(starting);
}

boost::asio::awaitable<Result<void>> stop_for_removed_owner(AppHandle app) {
    // Goes first so that an auto-start triggered meanwhile finds the switch off.
    CO_TRY(set_enabled(app, false));
    auto manager = app.states().shared<DadodBridgeManager>();
    if (manager) {
        auto& bridge = **manager;
        // Both locks are held until the coroutine returns, covering the stop and the deletion, so
        // no holder of either lock can start or pair in between. Code that needs both must take
        // them in this order, or two coroutines could wait for each other.
        auto lifecycle = co_await bridge.lifecycle_lock().lock();
        auto identity = co_await bridge.pairing_identity_lock().lock();
        auto stopping = bridge.stop_inner(app);
        // A failed stop returns here, before the credential and keys are deleted.
        CO_TRY(co_await std::move(stopping));
        // The lambda borrows app from the coroutine's frame, so the job must be awaited before the
        // coroutine ends.
        auto removing = run_blocking(app.runtime(), [&app] { return delete_pairing_credential_and_keys(app); });
        CO_TRY(co_await std::move(removing));
        co_return Result<void>{};
    }
    // With no manager there is no process to stop and no lock to take, but the pairing identity
    // still has to go.
    auto removing = run_blocking(app.runtime(), [&app] { return delete_pairing_credential_and_keys(app); });
    co_return co_await std::move(removing);
}

Result<std::shared_ptr<DadodBridgeManager>> register_phone_bridge(StateRegistry& states, AppHandle const& app,
                                                                  BridgeTimings timings, BridgeLaunchSources sources) {
    auto manager = std::make_shared<DadodBridgeManager>(std::move(timings), std::move(sources));
    TRY(states.put(manager));
    TRY(states.put(manager->slot()));
    // The cast registers the port as the maintenance interface rather than as its implementation.
    // It shares the manager registered above, so the updater and the commands act on the same
    // bridge.
    TRY(states.put(
        std::static_pointer_cast<maintenance::PhoneBridgePort>(std::make_shared<PhoneBridgePortImpl>(manager))));
    if (auto home = dadod_home_dir(app)) DadodBridgeManager::settle_stop_cut_short(*home);
    return manager;
}

}  // namespace tavro::phone_bridge
