#pragma once
// The plug-in commands the shell answers itself, beyond the bridge's own event and log commands.
// The caller has already passed the access check; these read the scopes its grants carry.
// GTK main thread only.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::shell {

struct CommandGrant;

// The command's answer as JSON text, or nullopt when `name` is none of these commands.
std::optional<Result<std::string>> run_plugin_command(std::string_view name, nlohmann::json const& args,
                                                      std::span<CommandGrant const* const> grants);

}  // namespace tavro::shell
