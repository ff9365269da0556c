#pragma once
// The strict reader of this folder's string records (credentials, signing requests): an object, or
// an array of the members in their order; members not listed are ignored. Unlike the general
// reader its errors never quote a value, only the member: these records carry secrets, and
// their reading errors reach the page.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::polymarket {

struct StringMember {
    std::string_view key;
    bool required = true;
};

// One entry per member, nullopt for an absent optional one. Faults, in this order: not an object
// or array "invalid type: {kind}, expected {expected}"; a member given twice "duplicate field `k`";
// a member not a string (null included) "invalid type for `k`: {kind}, expected a string"; an absent
// required one "missing field `k`"; an array of the wrong length "invalid length {n}, expected
// {expected} with {min} to {max} elements".
Result<std::vector<std::optional<std::string>>> read_string_record(nlohmann::json const& value, ReadContext& context,
                                                                   std::string_view expected,
                                                                   std::span<StringMember const> members);

}  // namespace tavro::polymarket
