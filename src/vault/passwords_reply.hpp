#pragma once
// The passwords service's reply bodies, read without the client: the vendor, publisher and service
// envelopes, the upstream status and the service's {"data": R}. Pure, so a fuzz target links them
// alone; the body reaches them already made valid UTF-8.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::vault {

// At most 240 Unicode scalars unchanged; longer: the first 240 and "...[truncated]".
std::string truncate_error_body(std::string_view body);

// The envelopes, the upstream status (a non-negative integer "status" of at least 400 in the
// data-unwrapped value, with or without "body") and the service's {"data": R}.
// T: IdentityRecord, SyncResponse, std::vector<ItemSummaryRecord>, ItemRecord, VaultRecord,
// AccountSetupResponse, nlohmann::json.
template <class T>
Result<T> parse_data_body(std::string_view text);

// The account-secrets read's answer without a password: a success whose reply reads is an
// account, the service's own 404 {"error": "no vault account"} is none, anything else (a proxy's
// 404, a server error, a refusal, an unreadable body) is unknown.
enum class VaultAccount { Exists, None, Unknown };
VaultAccount vault_account_of(int status, std::string_view body);

// The publisher body as the service's reply: a JSON string is parsed as JSON text.
Result<nlohmann::json> parse_publisher_payload(nlohmann::json const& value);

}  // namespace tavro::vault
