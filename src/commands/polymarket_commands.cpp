// Prediction market and wallet: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "market/polymarket_credentials.hpp"
#include "market/polymarket_signing.hpp"
#include "market/polymarket_websocket.hpp"

namespace tavro::commands {

void register_polymarket_commands(CommandRegistrar& reg) {
    reg.async("subscribe_polymarket_user", &polymarket::subscribe_polymarket_user);
    reg.async("subscribe_polymarket_market", &polymarket::subscribe_polymarket_market, "market_id");
    reg.async("connect_polymarket_websocket", &polymarket::connect_polymarket_websocket);
    reg.keyring("sign_polymarket_request", &polymarket::sign_polymarket_request, "profile_id request");
    reg.keyring("clear_polymarket_credentials", &polymarket::clear_polymarket_credentials, "profile_id");
    reg.keyring("get_polymarket_address", &polymarket::get_polymarket_address, "profile_id");
    reg.keyring("store_polymarket_credentials", &polymarket::store_polymarket_credentials, "profile_id request");
}

}  // namespace tavro::commands
