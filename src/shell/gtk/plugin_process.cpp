#include <limits>

#include <nlohmann/json.hpp>

#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kExit = "plugin:process|exit";

// The run-event handler sees this exit like any other: checkpoints and shutdown run as usual.
void exit_process(PluginCall& call) {
    int code = 0;
    if (auto const found = call.args.find("code"); found != call.args.end() && !found->is_null()) {
        if (!found->is_number_integer() || found->get<std::int64_t>() < std::numeric_limits<int>::min() ||
            found->get<std::int64_t>() > std::numeric_limits<int>::max()) {
            return call.reply(fail(invalid_plugin_args("code", kExit)));
        }
        code = found->get<int>();
    }
    call.reply(std::string("null"));
    call.services.shell->exit(code);
}

// Ends the loop like a quit; the process then starts itself again in its own place.
void restart_process(PluginCall& call) {
    call.reply(std::string("null"));
    call.services.shell->restart();
}

}  // namespace

void add_process_commands(PluginTable& table) {
    table.emplace(kExit, &exit_process);
    table.emplace("plugin:process|restart", &restart_process);
}

}  // namespace tavro::shell
