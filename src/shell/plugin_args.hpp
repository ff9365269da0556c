#pragma once
// The arguments of a plug-in command, read as strictly as a command's, and the one refusal text
// of those that do not fit.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::shell {

// "invalid args `{key}` for command {command}", InvalidInput.
Error invalid_plugin_args(std::string_view key, std::string_view command);

// The call's argument text as an object. Not JSON or not an object: "invalid args for command
// {command}". A member given twice anywhere inside: "invalid args `{key}` for command {command}:
// duplicate field `{member}`", with `key` the top-level member it is in; a parser keeping the last
// value would hand the handler something the page never meant as one answer.
Result<nlohmann::json> read_plugin_args(std::string_view command, std::string_view text);

}  // namespace tavro::shell
