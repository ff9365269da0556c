/*
 * Parses a plug-in command's argument text into a JSON object, refusing in this order: text that
 * does not parse or is not an object, a repeated top-level member, then a member repeated inside a
 * top-level value.
 */
#include "shell/plugin_args.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "core/json.hpp"

namespace tavro::shell {

Error invalid_plugin_args(std::string_view key, std::string_view command) {
    return Error{fmt::format("invalid args `{}` for command {}", key, command), ErrorKind::InvalidInput, std::nullopt};
}

Result<nlohmann::json> read_plugin_args(std::string_view command, std::string_view text) {
    auto document = parse_strict(text);
    if (!document || !document->root().is_object()) {
        return fail(ErrorKind::InvalidInput, fmt::format("invalid args for command {}", command));
    }
    ReadContext const context(*document);
    auto const& root = document->root();
    auto repeated = [&](std::string_view key, Error const& reason) {
        auto error = invalid_plugin_args(key, command);
        error.message += ": " + reason.message;
        return std::unexpected(std::move(error));
    };
    // `{"a":1,"a":2}` is refused here under the key `a`; the loop below looks inside the values
    // alone.
    if (auto const top = context.duplicate_keys_of(root); !top.empty()) {
        return repeated(top.front(), duplicate_field_error(top.front()));
    }
    for (auto const& [key, value] : root.items()) {
        if (auto unique = command_args_detail::refuse_repeated_members(value, context); !unique)
            return repeated(key, unique.error());
    }
    // `root` refers into the document, so the value is moved out after the last check.
    return std::move(*document).take_root();
}

}  // namespace tavro::shell
