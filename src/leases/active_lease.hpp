#pragma once
// A live lease as the manager keeps it, the page's record of it, its ledger record, and the
// per-session count of revocation requests that lets an issue waiting for the lease lock notice a
// revoke that arrived meanwhile (counts only grow, so no reset can hide one).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "leases/lease_ledger.hpp"

namespace tavro::leases {

struct ActiveLease {
    std::string profile_id;
    std::string org_id;
    std::string key_id;
    std::string revoke_id;
    std::string expires_at;  // the vendor's text, unchanged
    std::string mcp_url;
    std::string api_base_url;
    std::string capability;
};

// sessionId, profileId, keyId, expiresAt, capability, mcpUrl, apiBaseUrl, in that order.
nlohmann::ordered_json credential_lease_json(std::string_view session_id, ActiveLease const& lease);

// The ledger record of a live lease; never the capability.
LeaseLedgerEntry lease_record(std::string_view session_id, ActiveLease const& lease);

// Thread-safe.
class RevocationRequests {
public:
    void note(std::string_view session_id);
    std::uint64_t count(std::string_view session_id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t, std::less<>> m_counts;
};

}  // namespace tavro::leases
