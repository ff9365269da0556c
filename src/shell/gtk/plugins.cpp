/*
 * Builds the table of plug-in commands on the first call and hands out that same constant table
 * from then on.
 */
#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

PluginTable const& plugin_commands() {
    static PluginTable const table = [] {
        PluginTable built;
        add_opener_commands(built);
        add_process_commands(built);
        add_http_commands(built);
        add_dialog_commands(built);
        add_notification_commands(built);
        add_updater_commands(built);
        return built;
    }();
    return table;
}

}  // namespace tavro::shell
