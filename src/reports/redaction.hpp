#pragma once
// What makes a support report safe to send: the fixed redaction of free texts (home folders and
// secret-shaped substrings), the per-installation salt and the keyed identifiers made from it.
// The page applies the same table (frontend/src/support/redaction.ts); tests/fixtures/
// redaction_cases.json holds both to it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::reports {

// Home folders become "$HOME", then each secret pattern in its fixed order is replaced. The
// patterns are compiled once per process; thread-safe, cannot fail.
std::string redact_string(std::string_view text);

// The table in its order, for the tests that hold it to the shared fixture: each row's name,
// replacement and RE2's error when it did not compile (empty when it did).
struct RedactionRow {
    std::string_view name;
    std::string_view replacement;
    std::string error;
};
std::vector<RedactionRow> redaction_rows();

// The store key of the salt in "auth.json".
inline constexpr std::string_view kSaltKey = "support_report_salt";

// The 32 salt bytes: the stored value when it is 64 hex digits, else a new random salt, stored and
// saved first. Creations are serialised, so racing callers end with one stored value. The salt
// never goes into a report, a log line or an answer. Errors: the store's own (open, save).
Result<std::vector<std::uint8_t>> support_salt(AppHandle& app);

// The first 16 lower-case hex digits of HMAC-SHA256(key, message).
std::string hmac_hex_prefix(std::vector<std::uint8_t> const& key, std::string_view message);

}  // namespace tavro::reports
