#pragma once
// The validation identity: a second installation under "<identifier>.validation" or
// "<identifier>.validation.slot<digits>" that end-to-end validation runs drive beside the user's
// own copy. This build has no validation control: it says so to the page, refuses both control
// commands, and refuses to start under that identity.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_paths.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"

namespace tavro {

inline constexpr std::string_view kValidationWindowTitle = "TavroDesktop (Validation)";
inline constexpr std::string_view kValidationRefusal =
    "validation bundle identity requires a build with --features validation";
inline constexpr std::string_view kValidationControlUnavailable = "validation control is not available in this build";

// Exact byte comparison: other letter case, an empty slot or a slot with a non-digit is no
// validation identity.
bool is_validation_identifier(std::string_view identifier, std::string_view application = kAppIdentifier);

// No content: the two control commands take it, so it is registered before the first window.
struct ValidationControlState {};

// The page's answer to one control request. Unknown keys are ignored; id and ok are required.
// Its "result" may be any JSON value, so there is nothing to check in it, and nobody reads it.
struct ValidationControlReplyPayload {
    std::string id;
    bool ok = false;
    std::optional<std::string> error;
};

// {isValidation, controlEnabled, identifier, oauthCallbackPort, processId}, in that order:
// controlEnabled is always false, the port is the default until the callback listener is up.
// Never fails. Any thread.
nlohmann::ordered_json get_validation_runtime_info();

// Both fail with kValidationControlUnavailable and change nothing.
Result<void> validation_control_reply(State<ValidationControlState> state, ValidationControlReplyPayload const& reply);
Result<void> validation_control_frontend_ready(State<ValidationControlState> state);

template <>
struct JsonRead<ValidationControlReplyPayload> {
    static Result<ValidationControlReplyPayload> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
