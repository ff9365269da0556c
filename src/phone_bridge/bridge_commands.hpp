#pragma once
// The page's phone-bridge commands, the auto-start and the ports other areas reach the bridge
// through (the updater's stop and restart, profile removal's stop).
//
// Threads: the asynchronous commands and the auto-start on the run-time; the direct ones on the
// dispatcher's direct thread (short store reads and writes; the folder list scans transcripts).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "maintenance/pre_install.hpp"
#include "phone_bridge/supervisor.hpp"

namespace tavro::phone_bridge {

inline constexpr std::string_view kNoActiveAccountProfile = "No active account profile";
inline constexpr std::string_view kManagedByAnotherProfile = "Remote access is managed by another profile.";
inline constexpr std::string_view kProfileActivatedEvent = "tavro:profile-activated";

boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_status(State<DadodBridgeManager> manager);
boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_enable(AppHandle& app,
                                                                           State<DadodBridgeManager> manager);
boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_disable(AppHandle& app,
                                                                            State<DadodBridgeManager> manager);
boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_update_roots(AppHandle& app,
                                                                                 State<DadodBridgeManager> manager,
                                                                                 std::vector<std::string> roots);
// The pairing payload, restarting a bridge that is not running first; withdrawing it; the reset.
boost::asio::awaitable<Result<std::string>> dadod_bridge_start_pairing(AppHandle& app,
                                                                       State<DadodBridgeManager> manager);
boost::asio::awaitable<Result<nlohmann::json>> dadod_bridge_cancel_pairing(AppHandle& app,
                                                                           State<DadodBridgeManager> manager);
boost::asio::awaitable<Result<nlohmann::json>> dadod_bridge_reset_identity(AppHandle& app,
                                                                           State<DadodBridgeManager> manager);
nlohmann::json dadod_bridge_owner(AppHandle& app);
// The relay address the user set (null when none); setting it (owner only) restarts a running bridge.
nlohmann::json dadod_bridge_get_relay_url(AppHandle& app);
boost::asio::awaitable<Result<nlohmann::ordered_json>> dadod_bridge_set_relay_url(AppHandle& app,
                                                                                  State<DadodBridgeManager> manager,
                                                                                  std::string url);
Result<nlohmann::json> dadod_bridge_get_advertised_roots(AppHandle& app);
Result<bool> dadod_bridge_get_chats_shared(AppHandle& app);
Result<nlohmann::json> dadod_bridge_set_chats_shared(AppHandle& app, bool shared);
std::vector<std::string> dadod_bridge_external_claude_roots();

// Starts the bridge when remote access is on; one error line when that fails.
boost::asio::awaitable<void> auto_start_if_enabled(AppHandle app);
// The same, unless another profile owns the bridge.
boost::asio::awaitable<void> auto_start_for_activated_profile(AppHandle app, std::optional<std::string> profile_id);
// The setup hook's two steps: the listener on "tavro:profile-activated", then one auto-start.
void start_auto_start(AppHandle& app);

// The updater's view of the bridge.
class PhoneBridgePortImpl final : public maintenance::PhoneBridgePort {
public:
    explicit PhoneBridgePortImpl(std::shared_ptr<DadodBridgeManager> manager) : m_manager(std::move(manager)) {}
    boost::asio::awaitable<Result<void>> stop(AppHandle& app) override;
    boost::asio::awaitable<Result<void>> start(AppHandle& app) override;

private:
    std::shared_ptr<DadodBridgeManager> m_manager;
};

// Profile removal's step for the owner of the bridge: remote access off, the bridge stopped, then
// its pairing identity (credential and session keys) removed, so the next owner's phone never sees
// this one's chats. The removal itself then clears the owner and the legacy list.
boost::asio::awaitable<Result<void>> stop_for_removed_owner(AppHandle app);

// Registers the manager (and its child slot) and the updater port; settles a stop cut short.
Result<std::shared_ptr<DadodBridgeManager>> register_phone_bridge(StateRegistry& states, AppHandle const& app,
                                                                  BridgeTimings timings = {},
                                                                  BridgeLaunchSources sources = {});

}  // namespace tavro::phone_bridge
