// Remote phone bridge: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

#include <nlohmann/json.hpp>

#include "phone_bridge/bridge_commands.hpp"
#include "phone_bridge/chat_remote.hpp"

namespace tavro::commands {

void register_phone_bridge_commands(CommandRegistrar& reg) {
    reg.direct("dadod_bridge_owner", &phone_bridge::dadod_bridge_owner);
    reg.direct("dadod_bridge_get_relay_url", &phone_bridge::dadod_bridge_get_relay_url);
    reg.async("dadod_bridge_set_relay_url", &phone_bridge::dadod_bridge_set_relay_url, "manager url");
    reg.direct("dadod_bridge_set_chats_shared", &phone_bridge::dadod_bridge_set_chats_shared, "shared");
    reg.direct("dadod_bridge_get_chats_shared", &phone_bridge::dadod_bridge_get_chats_shared);
    reg.direct("dadod_bridge_external_claude_roots", &phone_bridge::dadod_bridge_external_claude_roots);
    reg.direct("dadod_bridge_get_advertised_roots", &phone_bridge::dadod_bridge_get_advertised_roots);
    reg.async("dadod_chat_window_ready", &phone_bridge::dadod_chat_window_ready, "remote");
    reg.async("dadod_chat_set_pending_approval", &phone_bridge::dadod_chat_set_pending_approval,
              "remote conversation_id approval");
    reg.async("dadod_chat_acknowledge_prompt", &phone_bridge::dadod_chat_acknowledge_prompt, "remote message_id error");
    reg.async("dadod_bridge_update_roots", &phone_bridge::dadod_bridge_update_roots, "manager roots");
    reg.async("dadod_bridge_reset_identity", &phone_bridge::dadod_bridge_reset_identity, "manager");
    reg.async("dadod_bridge_cancel_pairing", &phone_bridge::dadod_bridge_cancel_pairing, "manager");
    reg.async("dadod_bridge_start_pairing", &phone_bridge::dadod_bridge_start_pairing, "manager");
    reg.async("dadod_bridge_status", &phone_bridge::dadod_bridge_status, "manager");
    reg.async("dadod_bridge_disable", &phone_bridge::dadod_bridge_disable, "manager");
    reg.async("dadod_bridge_enable", &phone_bridge::dadod_bridge_enable, "manager");
}

}  // namespace tavro::commands
