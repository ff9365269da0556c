#pragma once
// The one refusal text of a plug-in command whose arguments do not fit.
#include <string_view>

#include "core/result.hpp"

namespace tavro::shell {

// "invalid args `{key}` for command {command}", InvalidInput.
Error invalid_plugin_args(std::string_view key, std::string_view command);

}  // namespace tavro::shell
