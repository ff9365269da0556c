// The parameters of the bridge's requests, checked before any handler runs: pure, in a file of their
// own so a fuzz target links them alone.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_threads/session_ids.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "phone_bridge/supervisor_requests.hpp"

namespace tavro::phone_bridge {

namespace {

nlohmann::json const* member(nlohmann::json const& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

}  // namespace

Result<std::string> required_string(nlohmann::json const& params, std::string_view key) {
    auto const* value = member(params, key);
    if (value == nullptr || !value->is_string() || unicode::is_blank(value->get_ref<std::string const&>()))
        return fail(ErrorKind::InvalidInput, fmt::format("{} is required", key));
    return value->get<std::string>();
}

Result<std::string> required_uuid(nlohmann::json const& params, std::string_view key) {
    auto text = TRY(required_string(params, key));
    if (!is_uuid(text)) return fail(ErrorKind::InvalidInput, fmt::format("{} must be a UUID", key));
    return text;
}

Result<std::optional<std::string>> required_nullable_string(nlohmann::json const& params, std::string_view key) {
    auto const* value = member(params, key);
    if (value != nullptr && value->is_null()) return std::optional<std::string>{};
    if (value == nullptr || !value->is_string() || unicode::is_blank(value->get_ref<std::string const&>()))
        return fail(ErrorKind::InvalidInput, fmt::format("{} must be a non-empty string or null", key));
    return std::optional<std::string>{value->get<std::string>()};
}

Result<std::string> required_local_session_id(nlohmann::json const& params, std::string_view key) {
    auto text = TRY(required_string(params, key));
    if (!agent_threads::is_dadod_local_session_id(text)) {
        return fail(
            ErrorKind::InvalidInput,
            fmt::format("{} must be a UUID, a numeric cloud conversation ID or a Vorn conversation reference", key));
    }
    return text;
}

Result<std::string> identity_credential_text(nlohmann::json const& params) {
    auto const* value = member(params, "identity");
    if (value == nullptr) return fail(ErrorKind::InvalidInput, "identity is required");
    if (value->is_string()) return value->get<std::string>();
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavro::phone_bridge
