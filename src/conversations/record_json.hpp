#pragma once
// For the record writers of this folder: an absent optional value is written as null, the key
// stays (this nlohmann release has no std::optional conversion of its own).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavro::conversations {

nlohmann::ordered_json nullable(std::optional<std::string> const& value);
nlohmann::ordered_json nullable(std::optional<std::int64_t> const& value);

}  // namespace tavro::conversations
