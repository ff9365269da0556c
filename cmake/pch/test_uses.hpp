#pragma once
// Not a header of the tests: only the tests' precompiled header includes it (CMakeLists.txt).
// The comparisons and printers of JSON values that nearly every test batch instantiates, used here
// so that they are instantiated and compiled once, with the header (see json_uses.hpp). Nothing
// calls these functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_uses.hpp"

namespace tavro::pch_uses {

template <typename Json, std::size_t... N>
void expect_eq_literal_uses(Json const& value, std::string const& text, void const* literal,
                            std::index_sequence<N...>) {
    using testing::internal::EqHelper;
    ((void)EqHelper::Compare("a", "b", value, *static_cast<char const(*)[N + 1]>(literal)), ...);
    ((void)EqHelper::Compare("a", "b", text, *static_cast<char const(*)[N + 1]>(literal)), ...);
}

template <typename Json>
void expect_eq_uses(Json const& value, std::string const& text, void const* literal) {
    using testing::internal::EqHelper;
    expect_eq_literal_uses(value, text, literal, std::make_index_sequence<kLiteralSizes>{});
    (void)EqHelper::Compare("a", "b", value, value);
    (void)EqHelper::Compare("a", "b", value, text);
    (void)EqHelper::Compare("a", "b", value, 1);
    (void)EqHelper::Compare("a", "b", value, std::int64_t{1});
    (void)EqHelper::Compare("a", "b", value, std::uint64_t{1});
    (void)EqHelper::Compare("a", "b", value, 1.0);
    (void)EqHelper::Compare("a", "b", value, true);
    (void)EqHelper::Compare("a", "b", value, nullptr);
    (void)EqHelper::Compare("a", "b", value, text.c_str());
    (void)EqHelper::Compare("a", "b", std::vector<Json>{}, std::vector<Json>{});
    (void)testing::PrintToString(value);
}

inline void expect_eq_uses_of_all(nlohmann::json const& value, nlohmann::ordered_json const& ordered,
                                  std::string const& text, void const* literal) {
    using testing::internal::EqHelper;
    expect_eq_uses(value, text, literal);
    expect_eq_uses(ordered, text, literal);
    (void)EqHelper::Compare("a", "b", ordered, value);
    (void)EqHelper::Compare("a", "b", text, text);
    (void)EqHelper::Compare("a", "b", std::vector<std::string>{}, std::vector<std::string>{});
    (void)EqHelper::Compare("a", "b", std::size_t{1}, 1);
    (void)EqHelper::Compare("a", "b", std::size_t{1}, 1U);
    (void)EqHelper::Compare("a", "b", std::size_t{1}, std::size_t{1});
    (void)EqHelper::Compare("a", "b", 1, 1);
    (void)EqHelper::Compare("a", "b", std::int64_t{1}, 1);
    (void)EqHelper::Compare("a", "b", std::int64_t{1}, std::int64_t{1});
    (void)testing::PrintToString(std::vector<std::string>{});
}

}  // namespace tavro::pch_uses
