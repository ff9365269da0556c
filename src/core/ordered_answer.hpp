// The answer of a handler whose records keep their fields in the order written: a record, an
// absent record (null) or a list of them, through the record's own to_json.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro {

using OrderedAnswer = nlohmann::ordered_json;

template <class T>
OrderedAnswer ordered_answer_of(T const& value) {
    OrderedAnswer out = value;
    return out;
}
template <class T>
OrderedAnswer ordered_answer_of(std::optional<T> const& value) {
    return value ? ordered_answer_of(*value) : OrderedAnswer(nullptr);
}
template <class T>
OrderedAnswer ordered_answer_of(std::vector<T> const& values) {
    OrderedAnswer out = OrderedAnswer::array();
    for (auto const& value : values)
        out.push_back(ordered_answer_of(value));
    return out;
}

}  // namespace tavro
