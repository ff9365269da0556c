#include "shell/plugin_args.hpp"

#include <fmt/format.h>

namespace tavro::shell {

Error invalid_plugin_args(std::string_view key, std::string_view command) {
    return Error{fmt::format("invalid args `{}` for command {}", key, command), ErrorKind::InvalidInput, std::nullopt};
}

}  // namespace tavro::shell
