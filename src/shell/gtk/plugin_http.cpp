#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

void add_http_commands(PluginTable&) {}

}  // namespace tavro::shell
