/*
 * Turns a JSON record into one optional string per listed member, accepting either an object or a
 * positional array. Both shapes fill the same result, in which entry i belongs to `members[i]`, so
 * callers pick values by position and not by name. The helpers at the top word the failures from
 * the member's key and the kind of JSON value found, which keeps the content of a record out of
 * the messages.
 */
#include "market/record_reader.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavro::polymarket {

namespace {

// The kind of a value, never the value itself.
std::string_view kind_of(nlohmann::json const& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer";
        case nlohmann::json::value_t::number_float:
            return "floating point";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Binary and discarded values, which have no name of their own here, end up in this case.
        default:
            return "value";
    }
}

Error invalid(std::string message) { return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt}; }

Error not_a_string(std::string_view key, nlohmann::json const& value) {
    return invalid(fmt::format("invalid type for `{}`: {}, expected a string", key, kind_of(value)));
}

}  // namespace

Result<std::vector<std::optional<std::string>>> read_string_record(nlohmann::json const& value, ReadContext& context,
                                                                   std::string_view expected,
                                                                   std::span<StringMember const> members) {
    context.clear_error_path();
    std::vector<std::optional<std::string>> out(members.size());
    if (value.is_array()) {
        // The required members set the shortest length and the whole list the longest: with two
        // required and one optional, lengths 2 and 3 pass while 1 and 4 fail. A short array leaves
        // the tail unset and returns without looking at `required` again, so optional members
        // belong at the end of the list.
        std::size_t const required = static_cast<std::size_t>(
            std::count_if(members.begin(), members.end(), [](StringMember const& m) { return m.required; }));
        if (value.size() < required || value.size() > members.size()) {
            std::string const range = required == members.size() ? std::to_string(required)
                                                                 : fmt::format("{} to {}", required, members.size());
            return fail(
                invalid(fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected, range)));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_string()) return fail(not_a_string(members[i].key, value[i]));
            out[i] = value[i].get<std::string>();
        }
        return out;
    }
    if (!value.is_object())
        return fail(invalid(fmt::format("invalid type: {}, expected {}", kind_of(value), expected)));
    // A parsed object keeps one value per key, so a repeated member can be seen only through what
    // the context recorded.
    auto const duplicates = context.duplicate_keys_of(value);
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto const key = members[i].key;
        if (std::find(duplicates.begin(), duplicates.end(), key) != duplicates.end()) {
            return fail(invalid(fmt::format("duplicate field `{}`", key)));
        }
        auto const found = value.find(key);
        if (found == value.end()) continue;
        if (!found->is_string()) return fail(not_a_string(key, *found));
        out[i] = found->get<std::string>();
    }
    // Absence is checked in a second pass, so a fault in a member that is present wins. With
    // required `a` and `b`, {"b":1} reports the type of `b`, not the missing `a`.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].required && !out[i]) return fail(invalid(fmt::format("missing field `{}`", members[i].key)));
    }
    return out;
}

}  // namespace tavro::polymarket
