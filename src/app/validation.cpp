/*
 * Recognises the validation identity by its identifier's suffix, reports the process's run-time
 * facts to the page, and answers both control commands with the same Unavailable error. The reply
 * payload is still parsed in full, so a malformed one can fail in JsonRead before the command's
 * refusal is reached.
 */
#include "app/validation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "auth/oauth_callback_server.hpp"

namespace tavro {

bool is_validation_identifier(std::string_view identifier, std::string_view application) {
    if (!identifier.starts_with(application)) return false;
    // With application "app", "app.validation.slot12" leaves ".validation.slot12" here and then
    // the slot "12", which passes; "app.validation.slot" leaves an empty slot.
    auto rest = identifier.substr(application.size());
    constexpr std::string_view kValidation = ".validation";
    constexpr std::string_view kSlot = ".validation.slot";
    if (rest == kValidation) return true;
    if (!rest.starts_with(kSlot)) return false;
    auto const slot = rest.substr(kSlot.size());
    // The emptiness test is needed because all_of is true for an empty range.
    return !slot.empty() && std::ranges::all_of(slot, [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::ordered_json get_validation_runtime_info() {
    // The listener's port once it is up; before that (or when it could not bind) the default.
    auto const port = oauth::active_callback_port();
    std::string const identifier(kAppIdentifier);
    // The ordered JSON type keeps the keys in the order written here.
    return nlohmann::ordered_json{
        {"isValidation", is_validation_identifier(identifier)},
        {"controlEnabled", false},
        {"identifier", identifier},
        {"oauthCallbackPort", port ? *port : oauth::kDefaultCallbackPort},
        {"processId", static_cast<std::uint32_t>(::getpid())},
    };
}

Result<void> validation_control_reply(State<ValidationControlState>, ValidationControlReplyPayload const&) {
    return fail(std::string(kValidationControlUnavailable), ErrorKind::Unavailable);
}

Result<void> validation_control_frontend_ready(State<ValidationControlState>) {
    return fail(std::string(kValidationControlUnavailable), ErrorKind::Unavailable);
}

Result<ValidationControlReplyPayload> JsonRead<ValidationControlReplyPayload>::read(nlohmann::json const& value,
                                                                                    ReadContext& context) {
    ObjectReader object(value, context, "struct ValidationControlReplyPayload");
    ValidationControlReplyPayload reply{
        .id = object.required<std::string>("id"),
        .ok = object.required<bool>("ok"),
        .error = object.optional<std::string>("error"),
    };
    // The fields are read as plain values, so the Result of the whole read comes from finish.
    return object.finish(std::move(reply));
}

}  // namespace tavro
