#pragma once
// Additions to the strict reader (core/json.hpp) for unions tagged by a member of their own object,
// and for UUIDs.
#include <cstddef>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "core/uuid.hpp"

namespace tavro {

// A UUID from its text (any form parse_uuid takes); a string that is none fails with
// "UUID parsing failed: {the parser's text}".
template <>
struct JsonRead<Uuid> {
    static Result<Uuid> read(nlohmann::json const& value, ReadContext& context);
};

namespace json_detail {

// serde's internally tagged union: the object's member `tag_key` names the variant by its string or
// by its position (a whole number); the variant's fields are then read from the same object. Faults:
// not an object "invalid type: ..., expected {expected}"; no tag "missing field `{tag_key}`"; an
// unknown name "unknown variant ..."; a number past the last variant "invalid value: ..., expected
// variant index 0 <= i < {N}"; any other tag "invalid type: ..., expected variant identifier".
Result<std::size_t> read_internal_tag(nlohmann::json const& value, ReadContext& context, std::string_view tag_key,
                                      std::span<std::string_view const> names, std::string_view expected);

}  // namespace json_detail
}  // namespace tavro
