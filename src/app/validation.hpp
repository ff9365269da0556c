#pragma once
// The validation identity: a second installation under "<identifier>.validation" or
// "<identifier>.validation.slot<digits>" that end-to-end validation runs drive beside the user's
// own copy. This build has no validation control, so it refuses to start under that identity.
#include <string_view>

#include "core/app_paths.hpp"

namespace tavro {

inline constexpr std::string_view kValidationWindowTitle = "TavroDesktop (Validation)";
inline constexpr std::string_view kValidationRefusal =
    "validation bundle identity requires a build with --features validation";

// Exact byte comparison: other letter case, an empty slot or a slot with a non-digit is no
// validation identity.
bool is_validation_identifier(std::string_view identifier, std::string_view application = kAppIdentifier);

}  // namespace tavro
