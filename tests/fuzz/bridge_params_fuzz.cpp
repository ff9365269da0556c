// The parameters of the phone bridge's requests, as the line parser hands them over (a value the
// strict reader took): for every member the value names, and one it does not, a text is taken exactly
// as sent when it is a string with a character that is not white space, a UUID only in one of the four
// spellings (a reader of the target's own), a local session id only as 1 to 20 digits, "conv_ref_"
// and 32 lower-case hex digits or a UUID; null is "no value" where the reader allows it; each refusal
// is the reader's text naming the key; the identity is its string, or compact JSON reading back as
// the value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "phone_bridge/supervisor_requests.hpp"
#include "uuid_forms.hpp"

namespace {

using namespace tavro;
using namespace tavro::phone_bridge;
using nlohmann::json;

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool local_session_id(std::string_view text) {
    if (!text.empty() && text.size() <= 20 && all_digits(text)) return true;
    if (text.size() == 9 + 32 && text.starts_with("conv_ref_") && lower_hex(text.substr(9))) return true;
    return fuzz::uuid_digits(text).has_value();
}

void check_key(json const& params, std::string const& key) {
    json const* value = nullptr;
    if (params.is_object()) {
        auto found = params.find(key);
        if (found != params.end()) value = &*found;
    }
    bool const text =
        value != nullptr && value->is_string() && !unicode::is_blank(value->get_ref<std::string const&>());
    std::string const sent = text ? value->get<std::string>() : std::string();
    std::string const detail = params.dump(-1, ' ', false, json::error_handler_t::replace) + " / " + key;

    auto const string = required_string(params, key);
    FUZZ_CHECK(string.has_value() == text, detail);
    if (string)
        FUZZ_CHECK(*string == sent, detail);
    else
        FUZZ_CHECK(string.error().message == key + " is required", string.error().message);

    auto const uuid = required_uuid(params, key);
    bool const is_uuid = text && fuzz::uuid_digits(sent).has_value();
    FUZZ_CHECK(uuid.has_value() == is_uuid, detail);
    if (uuid)
        FUZZ_CHECK(*uuid == sent, detail);
    else
        FUZZ_CHECK(uuid.error().message == key + (text ? " must be a UUID" : " is required"), uuid.error().message);

    auto const nullable = required_nullable_string(params, key);
    bool const null = value != nullptr && value->is_null();
    FUZZ_CHECK(nullable.has_value() == (text || null), detail);
    if (nullable)
        FUZZ_CHECK(null ? !nullable->has_value() : **nullable == sent, detail);
    else
        FUZZ_CHECK(nullable.error().message == key + " must be a non-empty string or null", nullable.error().message);

    auto const session = required_local_session_id(params, key);
    bool const is_session = text && local_session_id(sent);
    FUZZ_CHECK(session.has_value() == is_session, detail);
    if (session)
        FUZZ_CHECK(*session == sent, detail);
    else
        FUZZ_CHECK(session.error().message ==
                       (text ? key + " must be a UUID, a numeric cloud conversation ID or a Vorn conversation reference"
                             : key + " is required"),
                   session.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const parsed = parse_strict(fuzz::bytes(data, size));
    if (!parsed) return 0;
    auto const& params = parsed->root();

    std::vector<std::string> keys{"sessionId"};
    if (params.is_object()) {
        for (auto const& [key, member] : params.items())
            keys.push_back(key);
    }
    for (auto const& key : keys)
        check_key(params, key);

    auto const identity = identity_credential_text(params);
    json const* value = params.is_object() && params.contains("identity") ? &params.at("identity") : nullptr;
    FUZZ_CHECK(identity.has_value() == (value != nullptr), params.dump());
    if (!identity) {
        FUZZ_CHECK(identity.error().message == "identity is required", identity.error().message);
        return 0;
    }
    if (value->is_string()) {
        FUZZ_CHECK(*identity == value->get_ref<std::string const&>(), *identity);
        return 0;
    }
    auto const again = parse_strict(*identity);
    FUZZ_CHECK(again && again->root() == *value, *identity);
    FUZZ_CHECK(identity->find('\n') == std::string::npos, *identity);
    return 0;
}
