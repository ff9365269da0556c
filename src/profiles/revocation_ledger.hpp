#pragma once
// The stored form of the revocations a removed profile still owes the vendor (the ledger under
// "pending_profile_revocations" in "settings.json"): its records, reader and writer. The queue in
// revocation_queue.hpp keeps, changes and settles the ledger.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::revocation_queue {

struct ApiKeyTarget {
    std::string org_id;
    std::string key_id;
    bool operator==(ApiKeyTarget const&) const = default;
};
struct DeviceSessionTarget {
    std::string session_id;
    bool operator==(DeviceSessionTarget const&) const = default;
};
struct AccountSessionsTarget {
    bool operator==(AccountSessionsTarget const&) const = default;
};
using RevocationTarget = std::variant<ApiKeyTarget, DeviceSessionTarget, AccountSessionsTarget>;

// "workspace API key", "device session", "account-wide sessions": the audit details.
std::string_view target_label(RevocationTarget const& target);

struct PendingRevocation {
    std::string profile_id;
    RevocationTarget target;
    std::int64_t created_at = 0;  // Unix seconds, given by the caller

    // Same profile and same target; created_at is not compared.
    bool same_revocation(PendingRevocation const& other) const {
        return profile_id == other.profile_id && target == other.target;
    }
    bool operator==(PendingRevocation const&) const = default;
};

struct RevocationLedger {
    std::vector<PendingRevocation> pending;
    bool operator==(RevocationLedger const&) const = default;
};

// The stored form: {"pending": [{"profile_id", "target", the target's members, "created_at"}]}.
// The reader is strict and all-or-nothing: one bad entry rejects the whole ledger with the
// reader's text (missing field, invalid type, unknown variant naming the three kinds). Duplicate
// keys cannot be seen here: the settings store has parsed the file already.
Result<RevocationLedger> parse_ledger(nlohmann::json const& value);
nlohmann::json ledger_json(RevocationLedger const& ledger);

}  // namespace tavro::revocation_queue
