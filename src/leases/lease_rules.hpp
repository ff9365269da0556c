#pragma once
// The small rules of leasing that several steps share: the session-id check, the vendor's key
// reply and its check, the renewal due test, the maintenance interval, the broker's random tokens
// and the scrubbed body head of a fault record. No state; thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/time_format.hpp"

namespace tavro::leases {

inline constexpr std::size_t kMaxSessionIdBytes = 256;
inline constexpr std::int64_t kRenewalThresholdSeconds = 21'600;

// Trimmed; empty or longer than 256 bytes refused.
Result<std::string> validate_session_id(std::string_view session_id);

// The vendor's reply to a key creation ("data" of the reply).
struct ApiKeyCreated {
    std::string id;  // the revocation id
    std::string key_id;
    Secret api_key;
    std::optional<std::string> expires_at;
};

// The reply body decoded; the error is the decoder's text.
Result<ApiKeyCreated> read_api_key_created(std::string_view body);

// Key material, revocation id and a readable expiry, in that order.
Result<void> validate_created_key(ApiKeyCreated const& created);

// The JSON body of a key creation for this profile and session: sorted keys, one day, the lease's
// scopes.
std::string api_key_request_body(std::string_view profile_id, std::string_view session_id);

// Due when the expiry does not read, or lies at or before now + 21,600 s.
bool lease_needs_renewal(std::string_view expires_at, UnixTime now);

// 900 s ± 20 %, in [720 s, 1,080 s). `random_bits` feeds u = top 53 bits / 2^53.
std::chrono::nanoseconds jittered_renewal_interval(std::uint64_t random_bits);
std::chrono::nanoseconds jittered_renewal_interval();

// 24 bytes of the system's cryptographic generator as 48 lower-case hex characters.
std::string random_token();

// At most 256 bytes of an error body, made safe to log: white space folded, long token-like runs
// redacted.
std::string scrub_body_head(std::string_view bytes);

}  // namespace tavro::leases
