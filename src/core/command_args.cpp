/*
 * Finds arguments in a call's payload, refuses repeated object keys and words the errors. read_arg
 * calls find_arg first; refuse_repeated_members runs only after an any-JSON argument was read and
 * its context holds duplicates.
 */
#include "core/command_args.hpp"

#include <nlohmann/json.hpp>

namespace tavro::command_args_detail {

nlohmann::json const* find_arg(nlohmann::json const& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto const it = payload.find(key);
    // Points into payload, so it must not outlive it.
    return it == payload.end() ? nullptr : &*it;
}

bool is_null(nlohmann::json const& value) { return value.is_null(); }

Result<void> refuse_repeated_members(nlohmann::json const& value, ReadContext const& context) {
    if (value.is_object()) {
        // A parsed object holds one member per key, so only the context still knows of repeats.
        if (auto const repeated = context.duplicate_keys_of(value); !repeated.empty()) {
            return fail(duplicate_field_error(repeated.front()));
        }
    }
    if (value.is_structured()) {
        // An object's own repeats are reported before those nested inside it.
        for (auto const& element : value)
            TRY(refuse_repeated_members(element, context));
    }
    return {};
}

Error missing_arg_error(std::string_view command, std::string_view key) {
    std::string message = "invalid args `";
    message += key;
    message += "` for command `";
    message += command;
    message += "`: command ";
    message += command;
    message += " missing required key ";
    message += key;
    return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt};
}

Error invalid_arg_error(std::string_view command, std::string_view key, Error const& reason) {
    std::string message = "invalid args `";
    message += key;
    message += "` for command `";
    message += command;
    message += "`: ";
    message += reason.message;
    // Only the reason's message is kept; its kind becomes InvalidInput.
    return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt};
}

}  // namespace tavro::command_args_detail
