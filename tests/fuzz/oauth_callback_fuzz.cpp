// The sign-in listener's reading of a browser request: the request target of arbitrary heads,
// the callback query of arbitrary targets, and targets built from values the input chooses, which
// must read back as those values once form-encoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/oauth_callback_request.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

namespace {

using tavro::oauth::SocialLoginCallbackPayload;

std::string form_encode(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Up to four values cut from the input at NUL bytes.
std::vector<std::string> values_of(std::string_view input) {
    std::vector<std::string> values;
    while (values.size() < 4) {
        auto const nul = input.find('\0');
        values.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos) break;
        input.remove_prefix(nul + 1);
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);

    auto const target = tavro::oauth::callback_target(text);
    FUZZ_CHECK(target.find_first_of(" \t\n") == std::string_view::npos, target);
    if (!target.empty()) {
        FUZZ_CHECK(target.data() >= text.data() && target.data() + target.size() <= text.data() + text.size(), text);
    }
    (void)tavro::oauth::callback_head_complete(text);

    auto const payload = tavro::oauth::parse_social_login_callback(text);
    if (text.find('?') == std::string_view::npos) FUZZ_CHECK(payload == SocialLoginCallbackPayload{}, text);
    nlohmann::json json;
    to_json(json, payload);
    FUZZ_CHECK(json.size() == 4, text);
    // The page gets it as text; a decoded value may be any bytes, so the writer must cope.
    (void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto const route = tavro::oauth::classify_callback_target(text);
    if (text.starts_with("/auth/callback")) FUZZ_CHECK(route == tavro::oauth::CallbackRoute::SocialLogin, text);

    auto const values = values_of(text);
    std::string built = "/auth/callback?";
    char const* names[] = {"code", "state", "error", "error_description"};
    for (std::size_t i = 0; i < values.size(); ++i)
        built += fmt::format("{}{}={}", i == 0 ? "" : "&", names[i], form_encode(values[i]));
    auto const read = tavro::oauth::parse_social_login_callback(built);
    std::optional<std::string> const* fields[] = {&read.code, &read.state, &read.error, &read.error_description};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < values.size()) {
            // Bytes that are not UTF-8 come out as U+FFFD: the page only takes text.
            FUZZ_CHECK(*fields[i] == tavro::unicode::to_valid_utf8(values[i]), built);
        } else {
            FUZZ_CHECK(!fields[i]->has_value(), built);
        }
    }
    return 0;
}
