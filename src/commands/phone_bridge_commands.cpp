// Remote phone bridge: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_phone_bridge_commands(CommandRegistrar& reg) {
    reg.direct("dadod_bridge_owner", not_available_yet);
    reg.direct("dadod_bridge_set_chats_shared", not_available_yet);
    reg.direct("dadod_bridge_get_chats_shared", not_available_yet);
    reg.direct("dadod_bridge_external_claude_roots", not_available_yet);
    reg.direct("dadod_bridge_get_advertised_roots", not_available_yet);
    reg.async("dadod_chat_window_ready", not_available_yet);
    reg.async("dadod_chat_set_pending_approval", not_available_yet);
    reg.async("dadod_chat_acknowledge_prompt", not_available_yet);
    reg.async("dadod_bridge_update_roots", not_available_yet);
    reg.async("dadod_bridge_reset_identity", not_available_yet);
    reg.async("dadod_bridge_cancel_pairing", not_available_yet);
    reg.async("dadod_bridge_start_pairing", not_available_yet);
    reg.async("dadod_bridge_status", not_available_yet);
    reg.async("dadod_bridge_disable", not_available_yet);
    reg.async("dadod_bridge_enable", not_available_yet);
}

}  // namespace tavro::commands
