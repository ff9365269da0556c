/*
 * Checks the two records derived from an active lease, one for the page and one for the ledger,
 * and the counting of revocation requests per session. Both record tests start from one constant
 * lease whose fields hold different values, so two swapped fields cannot go unnoticed.
 */
#include "leases/active_lease.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace {

namespace leases = tavro::leases;

leases::ActiveLease const kActiveLease{.profile_id = "p-1",
                                       .org_id = "o-1",
                                       .key_id = "k-1",
                                       .revoke_id = "r-1",
                                       .expires_at = "2026-12-17T10:00:00Z",
                                       .mcp_url = "http://127.0.0.1:4100/abc/mcp",
                                       .api_base_url = "http://127.0.0.1:4100/abc/api/",
                                       .capability = "cap"};

// The written text is compared, not the JSON object, because only the text shows key order. The
// organisation and revoke ids must not appear in it.
TEST(ActiveLease, ThePageRecordHasItsSevenKeysInOrder) {
    EXPECT_EQ(
        tavro::write_json(leases::credential_lease_json("s-1", kActiveLease)),
        R"({"sessionId":"s-1","profileId":"p-1","keyId":"k-1","expiresAt":"2026-12-17T10:00:00Z",)"
        R"("capability":"cap","mcpUrl":"http://127.0.0.1:4100/abc/mcp","apiBaseUrl":"http://127.0.0.1:4100/abc/api/"})");
}

// The capability and both URLs stay out of this record, and a new entry starts with no revocation
// pending.
TEST(ActiveLease, TheLedgerRecordHoldsIdsOnly) {
    EXPECT_EQ(leases::lease_record("s-1", kActiveLease), (leases::LeaseLedgerEntry{.session_id = "s-1",
                                                                                   .profile_id = "p-1",
                                                                                   .org_id = "o-1",
                                                                                   .key_id = "k-1",
                                                                                   .revoke_id = "r-1",
                                                                                   .expires_at = "2026-12-17T10:00:00Z",
                                                                                   .pending_revocation = false}));
}

// Session ids are compared as they are, without trimming: " s" has its own count beside "s".
// Asking about an id that was never noted gives 0.
TEST(RevocationRequests, CountPerExactSessionIdAndOnlyGrow) {
    leases::RevocationRequests requests;
    EXPECT_EQ(requests.count("s"), 0u);
    requests.note("s");
    requests.note("s");
    requests.note(" s");
    EXPECT_EQ(requests.count("s"), 2u);
    EXPECT_EQ(requests.count(" s"), 1u);
    EXPECT_EQ(requests.count("t"), 0u);
}

}  // namespace
