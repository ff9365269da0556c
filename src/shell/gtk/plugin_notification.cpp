#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

void add_notification_commands(PluginTable&) {}

}  // namespace tavro::shell
