#pragma once
// Not a header of the program: only the precompiled headers include it (CMakeLists.txt).
// Nearly every batch uses these operations of the JSON library. Used here, they are instantiated
// once, in the precompiled header, and an unoptimised build compiles them once, into the header's
// own object (-fpch-codegen), where each batch would otherwise instantiate and compile them again.
// Nothing calls these functions.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::pch_uses {

// Literals up to this size (the closing zero included) are instantiated here: each size is a type of
// its own.
inline constexpr std::size_t kLiteralSizes = 40;

template <typename Json, std::size_t... N>
void json_literal_uses(Json& value, Json const& read, void const* text, std::index_sequence<N...>) {
    ((value = Json(*static_cast<char const(*)[N + 1]>(text))), ...);
    ((void)read.contains(*static_cast<char const(*)[N + 1]>(text)), ...);
    ((void)read.at(*static_cast<char const(*)[N + 1]>(text)), ...);
    ((void)read.find(*static_cast<char const(*)[N + 1]>(text)), ...);
    ((void)(read == *static_cast<char const(*)[N + 1]>(text)), ...);
}

template <typename Json>
void json_uses(Json& value, Json const& read, std::string& text, std::string_view view, char const* chars,
               void const* literal) {
    json_literal_uses(value, read, literal, std::make_index_sequence<kLiteralSizes>{});
    Json made = text;
    made = std::string(view);
    made = view;
    made = chars;
    made = true;
    made = 1;
    made = std::int64_t{1};
    made = std::uint64_t{1};
    made = 1.0;
    made = nullptr;
    made = std::vector<std::string>{};
    made = std::vector<Json>{};
    made = std::map<std::string, std::string>{};
    made = Json::object();
    made = Json::array();
    made = Json{{"a", 1}, {"b", text}};
    made = Json{1, text};
    made = read;
    made = std::move(value);
    value["a"] = read["a"];
    value[text] = read[text];
    value[0] = read[0];
    (void)read.at(text);
    (void)read.at(0);
    (void)read.at(view);
    (void)value.at(text);
    (void)read.contains(text);
    (void)read.contains(view);
    (void)read.contains(chars);
    (void)read.find(text);
    (void)read.find(chars);
    (void)read.count(text);
    (void)value.erase(text);
    (void)value.erase(value.begin());
    (void)read.value("a", text);
    (void)read.value("a", std::string());
    (void)read.value("a", 0);
    (void)read.value("a", false);
    (void)read.template get<std::string>();
    (void)read.template get<std::int64_t>();
    (void)read.template get<std::uint64_t>();
    (void)read.template get<int>();
    (void)read.template get<bool>();
    (void)read.template get<double>();
    (void)read.template get<std::vector<std::string>>();
    (void)read.template get_ref<std::string const&>();
    (void)value.template get_ref<std::string&>();
    (void)read.template get_ptr<std::string const*>();
    (void)read.template get_ptr<std::int64_t const*>();
    (void)read.template get_ptr<std::uint64_t const*>();
    (void)read.template get_ptr<double const*>();
    (void)read.template get_ptr<bool const*>();
    (void)read.template get_ptr<typename Json::object_t const*>();
    (void)read.template get_ptr<typename Json::array_t const*>();
    (void)read.dump();
    (void)read.dump(2);
    (void)read.size();
    (void)read.empty();
    (void)(read == value);
    (void)(read != value);
    (void)(read == chars);
    (void)(read == 1);
    (void)(read == true);
    (void)(read == nullptr);
    (void)(read == text);
    value.push_back(read);
    value.push_back(std::move(made));
    value.emplace_back(text);
    value.update(read);
    for (auto const& item : read.items())
        (void)item.key(), (void)item.value();
    for (auto const& item : read)
        (void)item;
    for (auto& item : value)
        (void)item;
    (void)Json::parse(text);
    (void)Json::parse(std::as_const(text));
    (void)Json::parse(std::move(text));
    (void)Json::parse(view);
    (void)Json::parse(chars);
    (void)Json::parse(text, nullptr, false);
    (void)Json::accept(text);
}

inline void json_uses_of_both(nlohmann::json& value, nlohmann::ordered_json& ordered, std::string& text,
                              std::string_view view, char const* chars, void const* literal) {
    json_uses(value, std::as_const(value), text, view, chars, literal);
    json_uses(ordered, std::as_const(ordered), text, view, chars, literal);
}

}  // namespace tavro::pch_uses
