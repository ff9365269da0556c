#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/plugins.hpp"
#include "shell/notifications.hpp"

namespace tavro::shell {

namespace {

// The bus calls answer on the main loop the handlers start on; the reply may go from there.

void notify(PluginCall& call) {
    auto notification = read_notify_args(call.args);
    if (!notification) return call.reply(fail(notification.error()));
    send_notification(*notification, [reply = std::move(call.reply)](Result<std::uint32_t> shown) {
        if (!shown) return reply(fail(shown.error()));
        reply(std::string("null"));
    });
}

void is_permission_granted(PluginCall& call) {
    query_notification_permission([reply = std::move(call.reply)](NotificationPermission permission) {
        reply(std::string(permission == NotificationPermission::Granted ? "true" : "false"));
    });
}

// Nobody is asked on Linux: the answer is the state as it is. permission_state reads the same.
void permission_state(PluginCall& call) {
    query_notification_permission([reply = std::move(call.reply)](NotificationPermission permission) {
        reply(nlohmann::json(notification_permission_name(permission)).dump());
    });
}

// Granted by the default set, but the freedesktop server has no channels, no scheduled or
// pending list and no action types; the page calls none of them.
void unsupported(PluginCall& call) {
    call.reply(fail(ErrorKind::Unavailable, fmt::format("{} is not supported on this desktop", call.name)));
}

constexpr std::array kUnsupported{
    "batch",       "cancel",        "check_permissions",     "create_channel",    "delete_channel", "get_active",
    "get_pending", "list_channels", "register_action_types", "register_listener", "remove_active",  "remove_listener",
    "show",
};

}  // namespace

void add_notification_commands(PluginTable& table) {
    table.emplace("plugin:notification|notify", &notify);
    table.emplace("plugin:notification|is_permission_granted", &is_permission_granted);
    table.emplace("plugin:notification|request_permission", &permission_state);
    table.emplace("plugin:notification|permission_state", &permission_state);
    for (std::string_view const command : kUnsupported)
        table.emplace(fmt::format("plugin:notification|{}", command), &unsupported);
}

}  // namespace tavro::shell
