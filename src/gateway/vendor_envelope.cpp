#include "gateway/vendor_envelope.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tavro::gateway_envelope {

nlohmann::json const& unwrap_data_response(nlohmann::json const& value) {
    if (!value.is_object()) return value;
    auto const data = value.find("data");
    if (data == value.end()) return value;
    for (auto const& [key, member] : value.items()) {
        if (key != "data" && key != "pagination") return value;
    }
    return *data;
}

namespace {

// The member `key` beside "body" of the data-unwrapped value, or null.
nlohmann::json const* beside_body(nlohmann::json const& value, char const* key) {
    auto const& unwrapped = unwrap_data_response(value);
    if (!unwrapped.is_object()) return nullptr;
    auto const found = unwrapped.find(key);
    return found == unwrapped.end() ? nullptr : &*found;
}

std::optional<double> parse_decimal(std::string_view text) {
    // from_chars takes no "+", but a leading "+" is a decimal number all the same; "+-1" is not.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double parsed = 0;
    // chars_format::general refuses hexadecimal floats; blanks are refused because nothing is skipped.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return parsed;
}

}  // namespace

nlohmann::json const& unwrap_publisher_body(nlohmann::json const& value) {
    auto const& unwrapped = unwrap_data_response(value);
    if (!unwrapped.is_object() || !unwrapped.contains("status")) return unwrapped;
    auto const body = unwrapped.find("body");
    return body == unwrapped.end() ? unwrapped : *body;
}

std::optional<std::uint64_t> publisher_status(nlohmann::json const& value) {
    auto const* status = beside_body(value, "status");
    if (status == nullptr) return std::nullopt;
    if (status->is_number_unsigned()) return status->get<std::uint64_t>();
    if (status->is_number_integer()) {
        auto const signed_status = status->get<std::int64_t>();
        if (signed_status >= 0) return static_cast<std::uint64_t>(signed_status);
    }
    return std::nullopt;
}

std::optional<double> publisher_cost(nlohmann::json const& value) {
    auto const* cost = beside_body(value, "cost");
    if (cost == nullptr) return std::nullopt;
    std::optional<double> read;
    if (cost->is_number()) read = cost->get<double>();
    if (cost->is_string()) read = parse_decimal(cost->get_ref<std::string const&>());
    // One NaN or infinity would poison a turn's running total and with it the spending guard;
    // a negative cost would buy room under it.
    if (read && (!std::isfinite(*read) || *read < 0)) return std::nullopt;
    return read;
}

}  // namespace tavro::gateway_envelope
