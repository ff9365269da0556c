#pragma once
// Reading one command argument out of the call's payload object.
//
// The key is the camelCase form of the handler's snake_case parameter name; the texts are the ones the
// page sees:
//   absent (required):  "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   unreadable:         "invalid args `{key}` for command `{cmd}`: {reader message}"
// A required argument sent as null fails with the reader's type error, unless T is nlohmann::json
// (any value), which takes null. T = std::optional<U> is an optional argument: absent or null give
// nullopt. Keys that name no parameter are ignored. A payload that is not an object has no keys.
//
// Read with the context of the Document the payload was parsed into, a member given twice inside an
// argument fails with the reader's "duplicate field `k`": in a record through its ObjectReader, and
// anywhere inside an argument of any JSON value (whose handler would otherwise see only the last one).
//
// The per-type work is JsonRead<T>; read_arg<T> is a thin shell around it, shared by every command that
// takes a T, so 391 commands cost one instantiation per argument type, not one per call site.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro {

// A camelCase key in a fixed buffer, so it can be made at compile time:
//     static constexpr CamelKey kKey = camel_case("agent_session_id");  // kKey.view() == "agentSessionId"
struct CamelKey {
    static constexpr std::size_t kCapacity = 64;
    char text[kCapacity] = {};
    std::size_t size = 0;

    constexpr std::string_view view() const { return {text, size}; }
    std::string str() const { return std::string(view()); }
};

// "agent_session_id" -> "agentSessionId"; underscores dropped, the letter after each one upper-cased
// (ASCII only: parameter names are lower-case ASCII). Leading and repeated underscores are dropped.
// Longer than kCapacity is a programming error: ill-formed at compile time, cut at run time.
constexpr CamelKey camel_case(std::string_view snake) {
    CamelKey key;
    bool upper_next = false;
    for (char c : snake) {
        if (c == '_') {
            upper_next = key.size > 0;
            continue;
        }
        if (key.size == CamelKey::kCapacity) {
            if (std::is_constant_evaluated()) throw "parameter name too long";  // compile-time diagnostic only
            break;
        }
        if (upper_next && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        upper_next = false;
        key.text[key.size++] = c;
    }
    return key;
}

namespace command_args_detail {
// The member under `key`, or null when absent (or when the payload is not an object).
nlohmann::json const* find_arg(nlohmann::json const& payload, std::string_view key);
bool is_null(nlohmann::json const& value);
Error missing_arg_error(std::string_view command, std::string_view key);
Error invalid_arg_error(std::string_view command, std::string_view key, Error const& reason);
// "duplicate field `k`" for the first object inside `value` that had a key twice in the parsed text.
Result<void> refuse_repeated_members(nlohmann::json const& value, ReadContext const& context);

template <class T>
inline constexpr bool kIsAnyJson =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, std::optional<nlohmann::json>>;
}  // namespace command_args_detail

// Reads argument `key` (already camelCase) of command `command`; `context` is that of the Document
// `payload` is the root of (an empty one for a payload that was never text).
template <class T>
Result<T> read_arg(nlohmann::json const& payload, ReadContext& context, std::string_view command,
                   std::string_view key) {
    nlohmann::json const* member = command_args_detail::find_arg(payload, key);
    if (member == nullptr) {
        if constexpr (json_detail::IsOptional<T>::value) {
            return T();
        } else {
            return fail(command_args_detail::missing_arg_error(command, key));
        }
    }
    auto value = JsonRead<T>::read(*member, context);
    if (!value) return fail(command_args_detail::invalid_arg_error(command, key, value.error()));
    if constexpr (command_args_detail::kIsAnyJson<T>) {
        if (context.has_duplicates()) {
            if (auto unique = command_args_detail::refuse_repeated_members(*member, context); !unique) {
                return fail(command_args_detail::invalid_arg_error(command, key, unique.error()));
            }
        }
    }
    return value;
}

template <class T>
Result<T> read_arg(nlohmann::json const& payload, std::string_view command, std::string_view key) {
    ReadContext context;
    return read_arg<T>(payload, context, command, key);
}

}  // namespace tavro
