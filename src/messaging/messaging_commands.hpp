#pragma once
// The page's five messaging commands and the removal's registry step. The table statements run on
// the command's task under the shared connection's lock. Every failure is a plain message the page
// shows unchanged.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "messaging/messaging_state.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::messaging {

inline constexpr std::string_view kNoActiveProfile = "No active account profile";
inline constexpr std::string_view kWhatsAppNotEnabled = "WhatsApp feature not enabled";

// The active profile's adapters; [] with no active profile.
boost::asio::awaitable<Result<nlohmann::ordered_json>> messaging_status_all(AppHandle& app,
                                                                            State<MessagingState> state);
// Any platform text yields a record; not running when none is registered.
boost::asio::awaitable<Result<nlohmann::ordered_json>> messaging_status(AppHandle& app, State<MessagingState> state,
                                                                        std::string platform);
// The bot's user name, "" when it has none. Refusals: "No active account profile", "{} is already
// running", "Unknown or disabled platform: {}", the adapter's message, the database's.
boost::asio::awaitable<Result<std::string>> messaging_start(AppHandle& app, State<MessagingState> state,
                                                            std::string platform, std::string token,
                                                            std::optional<std::string> allowed_user_id,
                                                            std::optional<std::string> phone_number_id);
// Refusals: "No active account profile", "{} is not configured", the adapter's, the database's.
boost::asio::awaitable<Result<void>> messaging_stop(AppHandle& app, State<MessagingState> state, std::string platform);
boost::asio::awaitable<Result<void>> messaging_whatsapp_qr();

// The removal's step: the profile's adapters out of the registry and stopped (a failing stop is a
// warning and the purge goes on). The table rows are deleted by the removal itself.
boost::asio::awaitable<Result<void>> stop_profile_adapters(AppHandle& app, std::string profile_id);

// Both halves: the registry step, then the profile's rows deleted (that failure is the result).
boost::asio::awaitable<Result<void>> purge_profile(AppHandle& app, std::string profile_id);

}  // namespace tavro::messaging
