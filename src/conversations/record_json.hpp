#pragma once
// For the record writers of this folder's .cpp files (it includes the full nlohmann header):
// an absent optional value is written as null, the key stays.
#include <optional>

#include <nlohmann/json.hpp>

namespace tavro::conversations {

template <class T>
nlohmann::ordered_json nullable(std::optional<T> const& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace tavro::conversations
