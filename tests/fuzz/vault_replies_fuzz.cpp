// The passwords service's replies as the delegation commands read them (any JSON under "data"): whole,
// in the vendor's data envelope, as a publisher's status and body (the body an object or a JSON text).
// A reply is taken exactly when a reader of the target's own over the strict reader's value takes it,
// with its "data"; an upstream status of 400 or more gives the one failure text with the body cut at
// 240 characters; a taken reply wrapped again in each envelope reads the same. The account check calls
// an account only a success whose reply reads, and none only the service's own 404 body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "vault/passwords_reply.hpp"

namespace {

using namespace tavro;
using nlohmann::json;

// The data envelope: "data" beside nothing but "pagination".
json const& data_unwrapped(json const& value) {
    if (!value.is_object()) return value;
    auto found = value.find("data");
    if (found == value.end()) return value;
    for (auto const& [key, member] : value.items())
        if (key != "data" && key != "pagination") return value;
    return *found;
}

// A publisher reply: an object with both "status" and "body".
json const& publisher_body(json const& value) {
    if (value.is_object() && value.contains("status") && value.contains("body")) return value.at("body");
    return value;
}

std::optional<std::uint64_t> status_of(json const& value) {
    if (!value.is_object() || !value.contains("status")) return std::nullopt;
    auto const& status = value.at("status");
    if (status.is_number_unsigned()) return status.get<std::uint64_t>();
    if (status.is_number_integer() && status.get<std::int64_t>() >= 0) return status.get<std::uint64_t>();
    return std::nullopt;
}

// The first 240 characters of valid UTF-8, counted by their lead bytes.
std::string cut(std::string const& text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++characters > 240) return text.substr(0, i) + "...[truncated]";
    }
    return text;
}

struct Refused {
    std::optional<std::string> text;  // the exact text, when the target knows it
};

// The data, or the refusal.
std::variant<json, Refused> expected_of(json const& whole) {
    auto const& unwrapped = data_unwrapped(whole);
    auto const& body = publisher_body(unwrapped);
    if (auto status = status_of(unwrapped); status && *status >= 400) {
        return Refused{
            fmt::format("Tavro Passwords request failed with upstream HTTP {}: {}", *status, cut(body.dump()))};
    }
    json payload = body;
    if (body.is_string()) {
        auto parsed = parse_strict(body.get_ref<std::string const&>());
        if (!parsed) return Refused{};
        payload = parsed->root();
    }
    if (payload.is_object()) {
        auto found = payload.find("data");
        if (found == payload.end()) return Refused{"missing field `data`"};
        return *found;
    }
    if (payload.is_array() && payload.size() == 1) return payload[0];
    return Refused{};
}

void check_reply(std::string const& text, json const& whole) {
    auto const read = vault::parse_data_body<json>(text);
    auto const expected = expected_of(whole);
    if (auto const* refused = std::get_if<Refused>(&expected)) {
        FUZZ_CHECK(!read, text);
        if (refused->text) FUZZ_CHECK(read.error().message == *refused->text, read.error().message);
        return;
    }
    FUZZ_CHECK(read.has_value(), text + " / " + read.error().message);
    FUZZ_CHECK(*read == std::get<json>(expected), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    // The account check: an account only where the reply reads, none only for the service's own 404.
    bool const reads = static_cast<bool>(vault::parse_data_body<json>(input));
    FUZZ_CHECK((vault::vault_account_of(200, input) == vault::VaultAccount::Exists) == reads, input);
    FUZZ_CHECK(vault::vault_account_of(500, input) == vault::VaultAccount::Unknown, input);
    auto const parsed = parse_strict(input);
    if (vault::vault_account_of(404, input) == vault::VaultAccount::None)
        FUZZ_CHECK(parsed && parsed->root().is_object() && parsed->root().value("error", json()) == "no vault account",
                   input);
    if (!parsed) {
        auto const read = vault::parse_data_body<json>(input);
        FUZZ_CHECK(!read && read.error().message.find(" at line ") != std::string::npos, input);
        return 0;
    }
    auto const& whole = parsed->root();
    check_reply(std::string(input), whole);

    auto const first = vault::parse_data_body<json>(input);
    if (!first) return 0;
    // The service's own reply, then each envelope around it.
    json const service{{"data", *first}};
    json const forms[] = {
        json{{"data", service}},
        json{{"data", service}, {"pagination", {{"next", nullptr}}}},
        json{{"status", 200}, {"body", service}},
        json{{"data", {{"status", 201}, {"body", service.dump()}}}},
    };
    for (auto const& form : forms) {
        auto const again = vault::parse_data_body<json>(form.dump());
        FUZZ_CHECK(again && *again == *first, form.dump());
    }
    return 0;
}
