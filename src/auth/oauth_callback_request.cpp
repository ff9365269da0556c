/*
 * Turns the raw bytes of a browser request into a routing decision and decoded callback values,
 * and parses port text. A caller first waits for callback_head_complete, then takes the target
 * with callback_target and passes it to classify_callback_target, whose result tells which
 * callback it is. The functions share no state, and the request views they return point into the
 * caller's buffer, so that buffer must outlive them.
 */
#include "auth/oauth_callback_request.hpp"

#include <nlohmann/json.hpp>

#include "core/url_opener.hpp"

namespace tavro::oauth {

namespace {

std::string_view query_of(std::string_view target) {
    auto const question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

}  // namespace

// Cuts the first line down to its second word. For "GET /a?x=1 HTTP/1.1" the method is dropped up
// to the first blank, the blanks are skipped, and "/a?x=1" is kept. A lone "GET" has no blank
// after it and gives an empty view.
std::string_view callback_target(std::string_view head) {
    auto line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto const skip_space = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_space();
    auto const method_end = line.find_first_of(" \t");
    if (method_end == std::string_view::npos) return {};
    line.remove_prefix(method_end);
    skip_space();
    return line.substr(0, line.find_first_of(" \t"));
}

bool callback_head_complete(std::string_view bytes) {
    return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

void to_json(nlohmann::json& json, SocialLoginCallbackPayload const& payload) {
    auto const text_or_null = [](std::optional<std::string> const& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    json = nlohmann::json::object();
    json["code"] = text_or_null(payload.code);
    json["state"] = text_or_null(payload.state);
    json["error"] = text_or_null(payload.error);
    json["error_description"] = text_or_null(payload.error_description);
}

SocialLoginCallbackPayload parse_social_login_callback(std::string_view target) {
    SocialLoginCallbackPayload payload;
    if (target.find('?') == std::string_view::npos) return payload;
    for (auto& [name, value] : form_decode_pairs(query_of(target))) {
        if (name == "code") {
            payload.code = std::move(value);
        } else if (name == "state") {
            payload.state = std::move(value);
        } else if (name == "error") {
            payload.error = std::move(value);
        } else if (name == "error_description") {
            payload.error_description = std::move(value);
        }
    }
    return payload;
}

bool is_employee_channel_callback(std::string_view target) {
    auto const question = target.find('?');
    if (question == std::string_view::npos || target.substr(0, question) != "/oauth/callback") return false;
    for (auto const& pair : form_decode_pairs(target.substr(question + 1))) {
        if (pair.first == "channel_install_state") return true;
    }
    return false;
}

// The employee test has to run before the "/oauth/callback" prefix, which would match the same
// targets. "/oauth/callback?channel_install_state=1" gives EmployeeChannel, while
// "/oauth/callback/x?channel_install_state=1" fails the exact path test and gives PublisherOAuth.
CallbackRoute classify_callback_target(std::string_view target) {
    if (target.starts_with("/auth/callback")) return CallbackRoute::SocialLogin;
    if (is_employee_channel_callback(target)) return CallbackRoute::EmployeeChannel;
    if (target.starts_with("/oauth/callback")) return CallbackRoute::PublisherOAuth;
    return CallbackRoute::NotFound;
}

Result<std::uint16_t> parse_callback_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fail(ErrorKind::InvalidInput, "cannot parse integer from empty string");
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(ErrorKind::InvalidInput, "invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the 32-bit value from wrapping however long the text is:
        // the largest value it can reach is 65535 * 10 + 9 = 655359. "70000" passes at 7000 and
        // fails at 70000.
        if (value > 65535) return fail(ErrorKind::InvalidInput, "number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace tavro::oauth
