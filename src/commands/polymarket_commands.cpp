// Prediction market and wallet: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_polymarket_commands(CommandRegistrar& reg) {
    reg.async("subscribe_polymarket_user", not_available_yet);
    reg.async("subscribe_polymarket_market", not_available_yet);
    reg.async("connect_polymarket_websocket", not_available_yet);
    reg.async("sign_polymarket_request", not_available_yet);
    reg.async("clear_polymarket_credentials", not_available_yet);
    reg.async("get_polymarket_address", not_available_yet);
    reg.async("store_polymarket_credentials", not_available_yet);
}

}  // namespace tavro::commands
