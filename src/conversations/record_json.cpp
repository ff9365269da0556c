/*
 * Turns an absent optional into JSON null and a present one into its value, an empty string or 0
 * included.
 */
#include "conversations/record_json.hpp"

#include <nlohmann/json.hpp>

namespace tavro::conversations {

nlohmann::ordered_json nullable(std::optional<std::string> const& value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::ordered_json nullable(std::optional<std::int64_t> const& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace tavro::conversations
