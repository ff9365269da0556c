#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

void add_dialog_commands(PluginTable&) {}

}  // namespace tavro::shell
