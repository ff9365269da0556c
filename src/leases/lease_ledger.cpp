/*
 * Reads and writes the lease ledger as one JSON value under a single key of the store file.
 * Loading decodes the whole list through the JsonRead specializations, and saving encodes the
 * whole list again, so a change is always read, edit in memory, write back. Records are matched by
 * revocation id, and the callers must keep two such cycles from overlapping.
 */
#include "leases/lease_ledger.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/store_file.hpp"

namespace tavro {

template <>
struct JsonRead<leases::LeaseLedgerEntry> {
    static Result<leases::LeaseLedgerEntry> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct LeaseLedgerEntry");
        // Only the session id, key id and expiry must be present. The others fall back to empty
        // text or false, so records written before those fields existed still load and can be
        // adopted or settled later.
        leases::LeaseLedgerEntry entry{
            .session_id = object.required<std::string>("session_id"),
            .profile_id = object.optional_or<std::string>("profile_id", ""),
            .org_id = object.optional_or<std::string>("org_id", ""),
            .key_id = object.required<std::string>("key_id"),
            .revoke_id = object.optional_or<std::string>("revoke_id", ""),
            .expires_at = object.required<std::string>("expires_at"),
            .pending_revocation = object.optional_or<bool>("pending_revocation", false),
        };
        return object.finish(std::move(entry));
    }
};

template <>
struct JsonRead<leases::CredentialLeaseLedger> {
    static Result<leases::CredentialLeaseLedger> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct CredentialLeaseLedger");
        leases::CredentialLeaseLedger ledger{
            .leases = object.optional_or<std::vector<leases::LeaseLedgerEntry>>("leases", {}),
        };
        return object.finish(std::move(ledger));
    }
};

}  // namespace tavro

namespace tavro::leases {

namespace {

// The names here must stay the same as those the JsonRead specializations ask for, or a saved
// ledger loses fields or fails to load.
nlohmann::json ledger_to_json(CredentialLeaseLedger const& ledger) {
    auto records = nlohmann::json::array();
    for (auto const& entry : ledger.leases) {
        records.push_back(nlohmann::json{
            {"session_id", entry.session_id},
            {"profile_id", entry.profile_id},
            {"org_id", entry.org_id},
            {"key_id", entry.key_id},
            {"revoke_id", entry.revoke_id},
            {"expires_at", entry.expires_at},
            {"pending_revocation", entry.pending_revocation},
        });
    }
    return nlohmann::json{{"leases", std::move(records)}};
}

}  // namespace

Result<CredentialLeaseLedger> read_ledger(StoreFiles& stores) {
    auto store = TRY(stores.open(kLeaseStore));
    auto value = store->get(kLedgerKey);
    if (!value) return CredentialLeaseLedger{};
    auto ledger = read_value<CredentialLeaseLedger>(*value);
    // Failing here, instead of answering an empty ledger, stops append_ledger_record before it
    // writes over records that still name live keys.
    if (!ledger)
        return fail(ErrorKind::Corrupt, fmt::format("Credential lease ledger was invalid: {}", ledger.error().message));
    return std::move(*ledger);
}

Result<void> write_ledger(StoreFiles& stores, CredentialLeaseLedger const& ledger) {
    auto store = TRY(stores.open(kLeaseStore));
    store->set(std::string(kLedgerKey), ledger_to_json(ledger));
    return store->save();
}

Result<void> append_ledger_record(StoreFiles& stores, LeaseLedgerEntry const& entry) {
    auto ledger = TRY(read_ledger(stores));
    // With records A, B and a new entry that has A's revocation id, the list becomes B, then the
    // new entry.
    std::erase_if(ledger.leases, [&](LeaseLedgerEntry const& held) { return held.revoke_id == entry.revoke_id; });
    ledger.leases.push_back(entry);
    return write_ledger(stores, ledger);
}

bool adopt_legacy_records(CredentialLeaseLedger& ledger, std::string_view profile_id, std::string_view org_id) {
    bool changed = false;
    // The two fields are filled independently: a record with profile "p1" and no organization
    // keeps "p1" and gains only the organization.
    for (auto& entry : ledger.leases) {
        if (entry.profile_id.empty()) {
            entry.profile_id = std::string(profile_id);
            changed = true;
        }
        if (entry.org_id.empty()) {
            entry.org_id = std::string(org_id);
            changed = true;
        }
    }
    return changed;
}

std::vector<LeaseLedgerEntry> select_startup_reaper_records(std::vector<LeaseLedgerEntry> const& records) {
    return records;
}

}  // namespace tavro::leases
