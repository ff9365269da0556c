#pragma once
// What the loopback sign-in listener reads of a browser's request: the target of its first line
// and the callback queries. Pure functions over the bytes the browser sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::oauth {

// The request target of the first line of `head` ("GET /auth/callback?code=x HTTP/1.1" gives
// "/auth/callback?code=x"); empty when the line has no target.
std::string_view callback_target(std::string_view head);
// Whether `bytes` holds the whole request head (a blank line, CRLF or bare LF).
bool callback_head_complete(std::string_view bytes);

// The payload of "social-login-callback": always all four members, each text or null.
struct SocialLoginCallbackPayload {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;

    bool operator==(SocialLoginCallbackPayload const&) const = default;
};
void to_json(nlohmann::json& json, SocialLoginCallbackPayload const& payload);

// The query after the first "?" of `target`, form-decoded; a later duplicate wins; all null
// without "?".
SocialLoginCallbackPayload parse_social_login_callback(std::string_view target);

// The path is exactly "/oauth/callback" and the query names "channel_install_state".
bool is_employee_channel_callback(std::string_view target);

enum class CallbackRoute { SocialLogin, EmployeeChannel, PublisherOAuth, NotFound };
// First match wins, by byte prefix: "/auth/callback", the employee test, "/oauth/callback".
CallbackRoute classify_callback_target(std::string_view target);

// A decimal unsigned 16-bit port, an optional leading "+" allowed. The error is the parser's
// text ("cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type").
Result<std::uint16_t> parse_callback_port(std::string_view text);

}  // namespace tavro::oauth
