/*
 * Converts a live lease into the page's record and the ledger's, and counts revocation requests
 * per session under one mutex.
 */
#include "leases/active_lease.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace tavro::leases {

// ordered_json keeps insertion order, so the order of these lines is the order of the output.
// `org_id` and `revoke_id` are not given to the page.
nlohmann::ordered_json credential_lease_json(std::string_view session_id, ActiveLease const& lease) {
    nlohmann::ordered_json json;
    json["sessionId"] = std::string(session_id);
    json["profileId"] = lease.profile_id;
    json["keyId"] = lease.key_id;
    json["expiresAt"] = lease.expires_at;
    json["capability"] = lease.capability;
    json["mcpUrl"] = lease.mcp_url;
    json["apiBaseUrl"] = lease.api_base_url;
    return json;
}

LeaseLedgerEntry lease_record(std::string_view session_id, ActiveLease const& lease) {
    return LeaseLedgerEntry{.session_id = std::string(session_id),
                            .profile_id = lease.profile_id,
                            .org_id = lease.org_id,
                            .key_id = lease.key_id,
                            .revoke_id = lease.revoke_id,
                            .expires_at = lease.expires_at,
                            .pending_revocation = false};
}

void RevocationRequests::note(std::string_view session_id) {
    std::lock_guard lock(m_mutex);
    // A new session starts at 0 and a known one keeps its count, so the first note gives 1.
    auto [it, fresh] = m_counts.try_emplace(std::string(session_id), 0);
    // Stops at the maximum, because wrapping to 0 would make the count fall.
    if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
}

std::uint64_t RevocationRequests::count(std::string_view session_id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_counts.find(session_id);
    // An unknown session reads as 0 and is not inserted.
    return it == m_counts.end() ? 0 : it->second;
}

}  // namespace tavro::leases
