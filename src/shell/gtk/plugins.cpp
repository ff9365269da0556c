#include "shell/gtk/plugins.hpp"

#include <fmt/format.h>

namespace tavro::shell {

PluginTable const& plugin_commands() {
    static PluginTable const table = [] {
        PluginTable built;
        add_opener_commands(built);
        add_process_commands(built);
        add_http_commands(built);
        add_dialog_commands(built);
        add_notification_commands(built);
        return built;
    }();
    return table;
}

Error invalid_plugin_args(std::string_view key, std::string_view command) {
    return Error{fmt::format("invalid args `{}` for command {}", key, command), ErrorKind::InvalidInput, std::nullopt};
}

}  // namespace tavro::shell
