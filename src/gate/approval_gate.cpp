/*
 * Carries an approval from request to outcome on the gate's connection: registering returns a row
 * with its resume token, and resolving or expiring needs that token and settles the row.
 * Operations that depend on time read `now` from the database once, after taking the lock, and use
 * it for the deadline test, the update and the audit entry. No timer runs here; overdue rows are
 * expired when a call comes across them. `locked` stays alive to the end of each operation, so its
 * reads and writes belong together.
 */
#include "gate/approval_gate.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "database/sqlite.hpp"

namespace tavro::gate {
namespace {

auto& approval_gate_log() {
    static auto& log = log::get("tool_authorization");
    return log;
}

AuditContext approval_gate_context(ContinuationRow const& row) {
    return AuditContext::for_approval(row.approval_id, row.requested.route, row.requested.publisher_slug,
                                      row.requested.tool_name);
}

// Each entry goes under the row's own conversation, because a sweep over the whole table can
// return rows of several.
void approval_gate_audit_expired(database::Db& db, std::vector<ContinuationRow> const& rows, std::string_view now) {
    for (auto const& row : rows) {
        audit(db, row.conversation_id, AuditEvent::ApprovalExpired, approval_gate_context(row), now);
    }
}

ContinuationState approval_gate_state_of(ResolveDecision decision) {
    switch (decision) {
        case ResolveDecision::Approve:
            return ContinuationState::Approved;
        case ResolveDecision::Deny:
            return ContinuationState::Denied;
        case ResolveDecision::Skip:
            return ContinuationState::Skipped;
    }
    // A value outside the enumerators ends as a denial, so it cannot turn into an approval;
    // approval_gate_event_of falls back the same way, which keeps row and audit in agreement.
    return ContinuationState::Denied;
}

AuditEvent approval_gate_event_of(ResolveDecision decision) {
    switch (decision) {
        case ResolveDecision::Approve:
            return AuditEvent::ApprovalApproved;
        case ResolveDecision::Deny:
            return AuditEvent::ApprovalDenied;
        case ResolveDecision::Skip:
            return AuditEvent::ApprovalSkipped;
    }
    return AuditEvent::ApprovalDenied;
}

ResolveOutcome approval_gate_unchanged(ContinuationRow const& row, ContinuationState state) {
    return ResolveOutcome{false, state, row.scope, std::nullopt};
}

// A pending row is settled to expired; a settled one is reported as it is.
Result<ResolveOutcome> approval_gate_expire_row(database::Db& db, ContinuationRow const& row, std::string_view now) {
    if (row.state != ContinuationState::Pending) return approval_gate_unchanged(row, row.state);
    bool const changed =
        TRY(approval_continuation::settle_if_pending(db, row.approval_id, ContinuationState::Expired, now));
    // Audited only when this call made the change, so one expiry does not leave two entries.
    if (changed) audit(db, row.conversation_id, AuditEvent::ApprovalExpired, approval_gate_context(row), now);
    return ResolveOutcome{changed, ContinuationState::Expired, row.scope, std::nullopt};
}

}  // namespace

namespace approval_gate {

// Takes an open connection instead of the gate, so callers that already hold the lock can use it.
// An unknown id is NotFound, a wrong token InvalidInput.
Result<ContinuationRow> load_authorized_continuation(database::Db& db, std::string_view approval_id,
                                                     std::string_view resume_token) {
    auto row = TRY(approval_continuation::find_by_id(db, approval_id));
    if (!row) return fail(ErrorKind::NotFound, std::string(kUnknownContinuation));
    if (row->resume_token != resume_token) return fail(ErrorKind::InvalidInput, std::string(kInvalidResumeToken));
    return std::move(*row);
}

Result<RegisteredContinuation> register_continuation(ToolAuthorizationState& gate, std::string_view conversation_id,
                                                     RequestedCapability const& requested, ContinuationScope scope,
                                                     std::int64_t ttl_secs) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    // Runs before the lookup so that an overdue twin is settled and audited. The lookup tests the
    // deadline too, so such a row is not reused even if it is still pending.
    expire_overdue_audited(db, conversation_id, now);
    auto const fingerprint = approval_continuation::fingerprint(requested);
    if (auto existing =
            TRY(approval_continuation::find_pending_by_fingerprint(db, conversation_id, fingerprint, now))) {
        // A repeated request joins the open prompt: it gets the existing id, token and deadline,
        // and its own scope and ttl_secs have no effect. The flag tells the caller that no new row
        // was made.
        return RegisteredContinuation{std::move(*existing), true};
    }
    ContinuationRow row;
    row.approval_id = new_uuid_v4_string();
    row.conversation_id = std::string(conversation_id);
    row.fingerprint = fingerprint;
    row.resume_token = new_uuid_v4_string();
    row.requested = requested;
    row.created_at = now;
    // A ttl of 0 or -30 counts as 1 second, so a new row does not start out overdue.
    row.expires_at = TRY(timestamp_plus_seconds(db, std::max<std::int64_t>(ttl_secs, 1)));
    row.scope = scope;
    row.state = ContinuationState::Pending;
    TRY(approval_continuation::insert_continuation(db, row));
    audit(db, row.conversation_id, AuditEvent::ApprovalRequested, approval_gate_context(row), now);
    return RegisteredContinuation{std::move(row), false};
}

Result<ResolveOutcome> resolve_continuation(ToolAuthorizationState& gate, std::string_view approval_id,
                                            std::string_view resume_token, ResolveDecision decision) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    auto const row = TRY(load_authorized_continuation(db, approval_id, resume_token));
    // Answering again is harmless: after an approval, a second Approve reports Approved with the
    // changed flag false and no handle, so one approval does not mint two.
    if (row.state != ContinuationState::Pending) return approval_gate_unchanged(row, row.state);
    // The deadline beats the decision: an Approve arriving exactly at expires_at settles the row
    // as expired and mints nothing.
    if (row.expires_at <= now) return approval_gate_expire_row(db, row, now);

    auto const state = approval_gate_state_of(decision);
    // The new state and the minted handle wait for the one commit below. If minting fails, the
    // function returns before reaching it, and the caller gets the error instead of an outcome.
    auto transaction = TRY(database::Transaction::begin(db));
    bool const changed = TRY(approval_continuation::settle_if_pending(db, row.approval_id, state, now));
    if (!changed) return approval_gate_unchanged(row, state);
    std::optional<std::string> handle;
    if (decision == ResolveDecision::Approve) handle = TRY(mint_handle_for_capability(db, row, now));
    audit(db, row.conversation_id, approval_gate_event_of(decision), approval_gate_context(row), now);
    TRY(transaction.commit());
    return ResolveOutcome{true, state, row.scope, std::move(handle)};
}

// Does not look at the deadline: with the right token a pending row expires at once, even with
// time left. A settled row keeps its state.
Result<ResolveOutcome> expire_continuation(ToolAuthorizationState& gate, std::string_view approval_id,
                                           std::string_view resume_token) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    auto const row = TRY(load_authorized_continuation(db, approval_id, resume_token));
    return approval_gate_expire_row(db, row, now);
}

Result<std::optional<std::string>> conversation_for_approval(ToolAuthorizationState& gate,
                                                             std::string_view approval_id) {
    auto locked = TRY(gate.lock_connection());
    auto row = TRY(approval_continuation::find_by_id(*locked.db, approval_id));
    // An unknown id is an empty result here, not the NotFound of the token-checked lookup.
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(std::move(row->conversation_id));
}

Result<std::vector<ContinuationRow>> list_continuations(ToolAuthorizationState& gate,
                                                        std::string_view conversation_id) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    expire_overdue_audited(db, conversation_id, now);
    return approval_continuation::rows_for_conversation(db, conversation_id);
}

Result<std::vector<ContinuationRow>> list_pending_continuations_all(ToolAuthorizationState& gate) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    // A failed sweep is logged and the list still returned. pending_rows does not test deadlines,
    // so in that case overdue rows can appear in it.
    if (auto expired = approval_continuation::expire_overdue_all(db, now); !expired) {
        approval_gate_log().warn("[tool-authorization] Failed to expire overdue approvals: {}",
                                 expired.error().message);
    } else {
        approval_gate_audit_expired(db, *expired, now);
    }
    return approval_continuation::pending_rows(db);
}

Result<std::vector<std::string>> expire_all_pending_continuations(ToolAuthorizationState& gate) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    // Here a failure ends the call, since the result names the conversations whose approvals were
    // expired. Deadlines play no part.
    auto const expired = TRY(approval_continuation::expire_all_pending(db, now));
    approval_gate_audit_expired(db, expired, now);
    std::vector<std::string> conversations;
    conversations.reserve(expired.size());
    for (auto const& row : expired)
        conversations.push_back(row.conversation_id);
    // std::unique drops only adjacent duplicates, so sorting comes first: rows from b, a, b become
    // a, b, b and then a, b.
    std::ranges::sort(conversations);
    conversations.erase(std::unique(conversations.begin(), conversations.end()), conversations.end());
    return conversations;
}

}  // namespace approval_gate
}  // namespace tavro::gate
