#pragma once
// The durable list of every vendor key the lease manager created and has not yet revoked, so a
// crash or an early exit leaves nothing live that the next start cannot find. Ids only: never the
// key, the broker's capability or a sign-in token.
//
// No lock of its own: every read-modify-write runs under the lease manager's lease lock.
#include <string>
#include <string_view>
#include <vector>

#include "core/forward.hpp"
#include "core/result.hpp"

namespace tavro::leases {

inline constexpr std::string_view kLeaseStore = "credential-leases.json";
inline constexpr std::string_view kLedgerKey = "orphaned_leases";

struct LeaseLedgerEntry {
    std::string session_id;
    std::string profile_id;  // empty in records from before workspace profiles
    std::string org_id;      // likewise
    std::string key_id;
    std::string revoke_id;  // a record's identity
    std::string expires_at;
    bool pending_revocation = false;
    bool operator==(LeaseLedgerEntry const&) const = default;
};

struct CredentialLeaseLedger {
    std::vector<LeaseLedgerEntry> leases;  // oldest first
    bool operator==(CredentialLeaseLedger const&) const = default;
};

// An absent key or file is an empty ledger. A value that does not decode is
// "Credential lease ledger was invalid: {}" and is never overwritten here.
Result<CredentialLeaseLedger> read_ledger(StoreFiles& stores);
// Replaces the whole value and saves the file at once.
Result<void> write_ledger(StoreFiles& stores, CredentialLeaseLedger const& ledger);
// Drops any record of the same revocation id and adds `entry` last. A failed read writes nothing.
Result<void> append_ledger_record(StoreFiles& stores, LeaseLedgerEntry const& entry);
// Fills empty profile and organization ids; true when any record changed.
bool adopt_legacy_records(CredentialLeaseLedger& ledger, std::string_view profile_id, std::string_view org_id);
// At start every record belongs to an earlier run: all of them, in ledger order.
std::vector<LeaseLedgerEntry> select_startup_reaper_records(std::vector<LeaseLedgerEntry> const& records);

}  // namespace tavro::leases
