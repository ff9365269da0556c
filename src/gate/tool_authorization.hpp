#pragma once
// The authorization gate's shared state and its store "tool_authorization.db": one connection,
// opened by the first operation that needs it, behind one lock that breaks for good when a holder
// fails inside it. Every operation here blocks on SQLite while it holds that lock; callers are the
// dispatcher's direct-command thread and the blocking pool, never the GTK thread.
//
// Times are the database's own clock as fixed-width UTC text ("2025-03-01T09:15:42.517Z"), so byte
// order is time order and the gate never reads the process clock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/breakable_mutex.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "database/sqlite.hpp"
#include "gate/authorization_audit.hpp"
#include "gate/capability_lease.hpp"
#include "gate/classification.hpp"
#include "gate/dispatch_handles.hpp"
#include "gate/gate_records.hpp"
#include "gate/gateway_settlement.hpp"
#include "gate/task_state.hpp"

namespace tavro::gate {

struct ContinuationRow;

// A stored answer to an unclassified operation's prompt.
enum class StoredDecision { None, Granted, Denied };

inline constexpr std::string_view kGateDbFileName = "tool_authorization.db";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class ToolAuthorizationState {
public:
    // Touches no file.
    explicit ToolAuthorizationState(std::filesystem::path db_path);
    static std::shared_ptr<ToolAuthorizationState> for_data_dir(std::filesystem::path const& data_dir);
    ToolAuthorizationState(ToolAuthorizationState const&) = delete;
    ToolAuthorizationState& operator=(ToolAuthorizationState const&) = delete;

    std::filesystem::path const& db_path() const { return m_db_path; }

    struct Locked {
        BreakableMutex::Guard guard;
        database::Db* db;
    };
    // The lock and the open connection; opens (and prepares) the file when none is held. A failed
    // opening keeps nothing, so the next call tries again.
    Result<Locked> lock_connection();

    // Leases. A grant refuses durations below 1 s and the conversation ids that every profile shares.
    Result<CapabilityLease> grant_lease(std::string_view conversation_id, std::string_view label,
                                        std::int64_t duration_secs, LeasePredicates const& predicates,
                                        LeaseBudgets const& budgets);
    Result<std::vector<CapabilityLease>> list_leases(std::string_view conversation_id);
    Result<bool> revoke_lease(std::string_view lease_id);
    // Evaluates the conversation's leases and charges the covering one, in one hold of the lock.
    Result<LeaseEvaluation> evaluate_and_charge_leases(std::string_view conversation_id,
                                                       OperationRequest const& operation);
    // The standing-policy step: at most one new lease from the owner profile's newest enabled policy
    // whose candidate covers the operation.
    Result<std::optional<CapabilityLease>> try_materialize_standing_policy(std::string_view conversation_id,
                                                                           OperationRequest const& operation);

    // Standing policies of one profile; validation runs before the lock is taken.
    Result<StandingPolicy> create_standing_policy_for_profile(std::string_view profile_id,
                                                              StandingPolicyInput const& input);
    Result<std::optional<StandingPolicy>> update_standing_policy_for_profile(std::string_view profile_id,
                                                                             std::string_view policy_id,
                                                                             StandingPolicyInput const& input);
    Result<bool> delete_standing_policy_for_profile(std::string_view profile_id, std::string_view policy_id);
    Result<std::vector<StandingPolicy>> list_standing_policies_for_profile(std::string_view profile_id);

    // Dispatch handles. Minting without a binding answers none and leaves the store alone. A
    // consumption checks use, expiry, route, publisher, tool and binding, then that the handle was
    // minted for the call's conversation (kDispatchOtherConversation), then the handle's lease, in
    // one hold of the lock; a refusal keeps the use.
    Result<std::optional<std::string>> mint_handle(std::string_view conversation_id, ToolRoute route,
                                                   std::string_view publisher_slug, std::string_view tool_name,
                                                   std::optional<std::string_view> binding,
                                                   std::optional<std::string_view> lease_id);
    Result<DispatchRedemption> consume_dispatch_handle(std::string_view handle_id, ToolRoute route,
                                                       std::string_view publisher_slug, std::string_view tool_name,
                                                       std::string_view binding, std::string_view conversation_id);

    // Paid gateway calls. Each is one transaction under the lock; a failure leaves every lease,
    // receipt, reservation and handle as it was. A quote is reserved against the spent handle of
    // its dispatch (cost 0: "uncovered" at once, nothing read); a settlement corrects the charged
    // lease and the receipt; a renewal mints the receipt's one retry handle, with the spent
    // handle's expiry and binding, and retires the spent one.
    Result<SpendReservation> reserve_lease_spend(std::string_view exhausted_handle_id, std::string_view publisher_slug,
                                                 std::string_view tool_name, std::string_view conversation_id,
                                                 std::optional<OperationContext> const& context,
                                                 std::string_view receipt_id, std::string_view asset,
                                                 std::uint64_t cost_micros);
    Result<void> settle_lease_spend(std::string_view reservation_id, std::optional<std::uint64_t> settled_micros);
    Result<std::string> renew_gateway_dispatch_handle(std::string_view exhausted_handle_id,
                                                      std::string_view receipt_id);

    // Settlement receipts. A completion follows a successful gateway dispatch: a blank handle id
    // changes nothing; with a receipt id the receipt is made when unknown, must name this handle as
    // its initial or retry handle, and is accounted by the charge (the lease charged unless the
    // reservation already did); a charge without a receipt revokes the redemption's lease. The
    // handle is retired in every case that succeeds.
    Result<void> complete_gateway_dispatch_for_profile(std::optional<std::string_view> profile_id,
                                                       std::string_view handle_id,
                                                       std::optional<std::string_view> receipt_id,
                                                       std::optional<GatewayCharge> const& charge,
                                                       DispatchRedemption const& redemption);
    // Cancels the receipts pending for a day or longer (their leases revoked, charges kept), then
    // lists the pending ones, oldest first.
    Result<std::vector<std::string>> pending_gateway_settlement_receipts();
    // Applies the gateway's final status to the receipt the record names (exact id); a receipt that
    // is unknown or no longer pending is left alone.
    Result<void> reconcile_gateway_settlement(GatewaySettlementReceipt const& receipt);
    // The receipt's owner; a missing receipt is an error.
    Result<std::optional<std::string>> gateway_settlement_profile_id(std::string_view receipt_id);
    // Sets the owner of an ownerless receipt; an owned one keeps its owner.
    Result<void> assign_gateway_settlement_profile(std::string_view receipt_id, std::string_view profile_id);

    // Binds the conversation to the profile (in a hold of its own), then decides; the binding
    // stays whatever the decision.
    Result<AuthorizationDecision> authorize_for_profile(std::string_view profile_id, ToolRoute route,
                                                        std::string_view publisher_slug, std::string_view tool_name,
                                                        std::string_view conversation_id,
                                                        OperationContext const& context,
                                                        std::optional<nlohmann::json> const& call_args);
    // The decision procedure.
    Result<AuthorizationDecision> authorize(ToolRoute route, std::string_view publisher_slug,
                                            std::string_view tool_name, std::string_view conversation_id,
                                            OperationContext const& context,
                                            std::optional<nlohmann::json> const& call_args);

    // A person's answer to a prompt, kept for the rest of the conversation under (conversation,
    // publisher, tool) whatever the route. Only answers that a later decision would read are
    // stored: unclassified publisher operations, and mcp and web tools that are not high-risk.
    // A failed audit entry is only logged.
    Result<void> record_decision(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name,
                                 std::string_view conversation_id, bool granted);
    Result<StoredDecision> stored_decision(std::string_view conversation_id, std::string_view publisher_slug,
                                           std::string_view tool_name);

    // A conversation's task state from its approvals, after expiring the overdue ones (audited).
    // The snapshot is what the page is sent; the summary's "unresolved" counts open prompts.
    Result<TaskStateSnapshot> task_state_snapshot(std::string_view conversation_id);
    Result<TaskExecutionState> task_execution_state(std::string_view conversation_id);
    Result<ResolutionSummary> resolution_summary(std::string_view conversation_id);

    // The conversation's newest audit entries, after recording the lease expiries and expiring the
    // overdue approvals that are due now (their failures only logged).
    Result<std::vector<AuditEntry>> list_audit(std::string_view conversation_id, std::uint32_t limit);

    // Everything the gate holds for one profile, in one transaction: the rows of the conversations
    // bound to it, its policies and receipts, then the bindings. Returns the rows deleted.
    Result<std::uint64_t> wipe_profile(std::string_view profile_id);
    // Policies and receipts from before profiles become this profile's, in one transaction.
    Result<void> assign_unowned_profile(std::string_view profile_id);

    // Runs `body` inside the lock, for tests of a holder that fails.
    void run_locked_for_testing(std::function<void(database::Db&)> const& body);

private:
    BreakableMutex m_mutex;
    std::filesystem::path m_db_path;
    std::optional<database::Db> m_db;  // guarded by m_mutex
};

// The conversation ids that the page uses for every profile alike; a lease under one would cross
// profiles.
bool is_shared_conversation_id(std::string_view conversation_id);

// ---- Store functions; the caller holds the gate's lock. ----

// The reads of several steps in one hold of the gate's lock, in one read transaction: one file
// lock for all of them, and one state of the file, so rows one step read can serve a later one.
// A write first ends the read and runs on its own, committed at once as every gate write is, so
// nothing written is held back, and nothing is undone by a later failure.
class GateReads {
public:
    explicit GateReads(database::Db& db) : m_db(&db) {}
    ~GateReads() { end(); }
    GateReads(GateReads const&) = delete;
    GateReads& operator=(GateReads const&) = delete;

    database::Db& db() { return *m_db; }
    // Opens the read transaction unless one is open; when it cannot be opened, the reads run on
    // their own and nothing is kept between them.
    void begin();
    // Ends the read transaction (it never holds a write).
    void end();
    // Runs a write outside the read transaction, then opens the next one.
    template <class Write>
    auto write(Write&& run) {
        end();
        auto written = run();
        begin();
        return written;
    }
    // Whether the file the reads see is still the one they saw when `epoch()` gave `seen`.
    bool unchanged_since(std::uint64_t seen) const;
    std::uint64_t epoch() const { return m_epoch; }

private:
    database::Db* m_db;
    bool m_open = false;
    std::uint64_t m_epoch = 0;
};

// The live lease rows one evaluation read, newest first, kept for the evaluation that follows it
// in the same read; `expires_at` is the column's text (none when the column holds no text).
struct LiveLeaseRows {
    struct Row {
        std::optional<std::string> expires_at;
        std::shared_ptr<CapabilityLease const> lease;
    };
    bool read = false;
    std::uint64_t epoch = 0;
    std::string now;  // the time they were read at
    std::vector<Row> rows;
};

// The steps of `authorize` under one hold of the lock (`reads` on its connection).
Result<LeaseEvaluation> evaluate_and_charge_leases(GateReads& reads, std::string_view conversation_id,
                                                   OperationRequest const& operation, LiveLeaseRows* kept);
Result<std::optional<CapabilityLease>> try_materialize_standing_policy(GateReads& reads,
                                                                       std::string_view conversation_id,
                                                                       OperationRequest const& operation);
Result<std::optional<std::string>> mint_handle(GateReads& reads, std::string_view conversation_id, ToolRoute route,
                                               std::string_view publisher_slug, std::string_view tool_name,
                                               std::optional<std::string_view> binding,
                                               std::optional<std::string_view> lease_id);
Result<StoredDecision> stored_decision(database::Db& db, std::string_view conversation_id,
                                       std::string_view publisher_slug, std::string_view tool_name);
Result<void> init_schema(database::Db& db);
Result<void> add_authorization_column_if_missing(database::Db& db, database::SqlName table);
Result<std::string> current_timestamp(database::Db& db);
// Now plus `seconds` (negative goes back); fails when the result lies outside SQLite's dates.
Result<std::string> timestamp_plus_seconds(database::Db& db, std::int64_t seconds);
Result<std::optional<CapabilityLease>> read_lease(database::Db& db, std::string_view lease_id);
Result<std::vector<CapabilityLease>> read_leases(database::Db& db, std::string_view conversation_id);
Result<void> write_lease(database::Db& db, CapabilityLease const& lease);
Result<std::optional<StandingPolicy>> read_standing_policy(database::Db& db, std::optional<std::string_view> profile_id,
                                                           std::string_view policy_id);
Result<std::vector<StandingPolicy>> read_standing_policies(database::Db& db,
                                                           std::optional<std::string_view> profile_id);
Result<void> write_standing_policy(database::Db& db, std::optional<std::string_view> profile_id,
                                   StandingPolicy const& policy);
void record_lease_expiries_audited(database::Db& db, std::string_view conversation_id, std::string_view now);
void expire_overdue_audited(database::Db& db, std::string_view conversation_id, std::string_view now);
void audit(database::Db& db, std::string_view conversation_id, AuditEvent event, AuditContext const& context,
           std::string_view at);
Result<std::string> mint_dispatch_handle(database::Db& db, std::string_view conversation_id, ToolRoute route,
                                         std::string_view publisher_slug, std::string_view tool_name,
                                         std::string_view binding, std::optional<std::string_view> lease_id,
                                         std::string_view now);
// A handle for an approved continuation: none when its route text is no route or it has no binding.
Result<std::optional<std::string>> mint_handle_for_capability(database::Db& db, ContinuationRow const& row,
                                                              std::string_view now);

}  // namespace tavro::gate
