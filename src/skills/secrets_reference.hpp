#pragma once
// The vault references a skill's secret may name instead of a value, read without the credential
// store: "tavro-secrets://{vault id}/{item id}/{field}", both ids hyphenated RFC 4122 UUIDs.
#include <string_view>

namespace tavro::secret_broker {

// Trimmed; no white space inside, no user, port, query or fragment; "." and ".." resolved as URL
// parsers do before the two segments are counted.
bool is_tavro_secrets_reference(std::string_view text);
bool is_supported_reference_uuid(std::string_view text);

}  // namespace tavro::secret_broker
