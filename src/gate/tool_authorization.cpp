/*
 * Stores capability leases, standing policies and dispatch handles in SQLite, and decides whether
 * a lease covers an operation. The ToolAuthorizationState methods take the lock through
 * lock_connection, which opens the database on first use, and then run store functions that take a
 * bare Db. For a decision, live leases are read inside a GateReads transaction, evaluated, and the
 * covering lease is charged and written back. When a standing policy would cover the operation, a
 * new lease is stored from it, once per policy and conversation. Times are compared as text in one
 * fixed UTC format, and failures to write audit entries are logged without failing the operation.
 */
#include "gate/tool_authorization.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "gate/approval_continuation.hpp"

namespace tavro::gate {
namespace {

auto& gate_store_log() {
    static auto& log = log::get("tool_authorization");
    return log;
}

constexpr database::SqlName kStandingPolicies = "standing_policies";
constexpr database::SqlName kGatewaySettlementReceipts = "gateway_settlement_receipts";
constexpr database::SqlName kProfileIdColumn = "profile_id";

constexpr std::string_view kNeedsOwnConversation = "A capability lease needs a conversation of its own.";

// Runs one strftime query and turns its NULL into an InvalidInput error, the kind
// gate_time_out_of_range later tells apart from store errors. The seconds value is used for the
// message only; the offset that SQLite applies is the one in the modifier.
Result<std::string> gate_read_time(database::Db& db, std::string_view sql, std::optional<std::string_view> modifier,
                                   std::int64_t seconds) {
    auto value = modifier ? db.query_one<std::optional<std::string>>(sql, *modifier)
                          : db.query_one<std::optional<std::string>>(sql);
    auto text = TRY(std::move(value));
    // strftime gives NULL for a date SQLite cannot represent (past year 9999).
    if (!text) {
        return fail(ErrorKind::InvalidInput, fmt::format("The time {} seconds from now is out of range.", seconds));
    }
    return std::move(*text);
}

// Validation shared by create and update, before the lock.
Result<void> gate_validate_policy_input(StandingPolicyInput const& input) {
    // A blank label or a duration below one second is refused here, so bad input never waits for
    // the lock. Whether SQLite can represent the resulting times needs the database and is checked
    // later by gate_check_policy_times.
    if (unicode::is_blank(input.label)) return fail(ErrorKind::InvalidInput, "A standing policy needs a label.");
    if (input.max_duration_secs < 1) {
        return fail(ErrorKind::InvalidInput, "A standing policy needs a positive lease duration.");
    }
    return {};
}

// The end of the first rate window a lease with these budgets would open; fails with the
// out-of-range text when SQLite cannot represent it.
Result<std::optional<std::string>> gate_window_end(database::Db& db, LeaseBudgets const& budgets) {
    // No window is a success with an empty value, not an error, so callers can pass any budgets.
    if (!budgets.window_secs) return std::optional<std::string>();
    // A window of zero or negative seconds counts as one second, so the end always lies after the
    // start. evaluate_and_charge_leases clamps the same way when it opens the window; the two must
    // agree for this check to mean anything.
    auto end = TRY(timestamp_plus_seconds(db, std::max<std::int64_t>(*budgets.window_secs, 1)));
    return std::optional<std::string>(std::move(end));
}

// Whether a failed time computation is a stored value past SQLite's dates (skipped), not a store error.
bool gate_time_out_of_range(Error const& error) { return error.kind == ErrorKind::InvalidInput; }

// A create or update refuses a lifetime or window that no lease could be given.
Result<void> gate_check_policy_times(database::Db& db, StandingPolicyInput const& input) {
    // Both computed times are thrown away; only the failure matters. The real times are computed
    // again when a lease is made from the policy.
    TRY(timestamp_plus_seconds(db, input.max_duration_secs));
    TRY(gate_window_end(db, input.budgets));
    return {};
}

// Leases already read, by row and their exact stored text: every decision reads the
// conversation's live leases, and the next decision the same rows again, while the strict read of
// a text always gives the same lease. The row only finds the entry; the whole text must match. A
// charged lease is a new text. Bounded: emptied when full.
class LeaseReadMemo {
public:
    // Returns null both for an unknown row and for a row whose text has changed. The caller gets
    // its own share of the lease, so it stays valid if the memo is emptied or the entry replaced
    // right afterwards.
    std::shared_ptr<CapabilityLease const> find(std::int64_t row, std::string_view text) {
        std::lock_guard lock(m_mutex);
        auto const found = m_leases.find(row);
        if (found == m_leases.end() || found->second.text != text) return nullptr;
        return found->second.lease;
    }
    void remember(std::int64_t row, std::string_view text, std::shared_ptr<CapabilityLease const> lease) {
        std::lock_guard lock(m_mutex);
        // Replacing a known row does not grow the map, so this comes before the size check;
        // otherwise recharging one lease in a full memo would empty it.
        if (auto found = m_leases.find(row); found != m_leases.end()) {
            found->second = Entry{std::string(text), std::move(lease)};
            return;
        }
        // At 1024 entries the whole map is dropped before the new one goes in. That costs only
        // fresh parsing, since the stored rows remain the source.
        if (m_leases.size() >= kMaxLeases) m_leases.clear();
        m_leases.emplace(row, Entry{std::string(text), std::move(lease)});
    }

private:
    struct Entry {
        std::string text;
        std::shared_ptr<CapabilityLease const> lease;
    };
    static constexpr std::size_t kMaxLeases = 1024;
    // The memo is shared by all ToolAuthorizationState objects of the process, and the lock of one
    // does not keep out another, so it needs a mutex of its own.
    std::mutex m_mutex;
    std::unordered_map<std::int64_t, Entry> m_leases;
};

// One memo for the process, whatever the database file. Row numbers from two databases can be
// equal, and the text comparison in find is what keeps their leases apart.
LeaseReadMemo& lease_read_memo() {
    static LeaseReadMemo memo;
    return memo;
}

// One lease row read strictly; one that does not read is skipped with a warning (null).
std::shared_ptr<CapabilityLease const> gate_lease_of(std::int64_t row, std::string const& text) {
    auto& memo = lease_read_memo();
    if (auto known = memo.find(row, text)) return known;
    // An unreadable text is not remembered, so it is parsed and warned about again on each read
    // until the row changes.
    auto lease = read_lease_text(text);
    if (!lease) {
        gate_store_log().warn("[tool-authorization] Skipping unreadable lease row: {}", lease.error().message);
        return nullptr;
    }
    auto shared = std::make_shared<CapabilityLease const>(std::move(*lease));
    memo.remember(row, text, shared);
    return shared;
}

// Copies the leases out of their shared objects, so callers may change the result without touching
// the memo. Unreadable rows are missing from it, so it can be shorter than the rows given.
std::vector<CapabilityLease> gate_leases_of(std::vector<std::tuple<std::string, std::int64_t>> const& rows) {
    std::vector<CapabilityLease> leases;
    leases.reserve(rows.size());
    for (auto const& [text, row] : rows) {
        if (auto lease = gate_lease_of(row, text)) leases.push_back(*lease);
    }
    return leases;
}

// The conversation's leases that are not revoked, in one read: the text of the live ones (the
// expired ones' stays unread, so the leases a long conversation piles up cost next to nothing),
// and whether any expired one still lacks its "lease_expired" entry, which is what
// record_lease_expiries would write. Newest first, as every lease list. The expiry column comes
// along, so a later evaluation in the same read can tell which are still live.
struct GateLeaseRead {
    std::vector<LiveLeaseRows::Row> live;
    bool expiries_due = false;
};

Result<GateLeaseRead> gate_read_live_leases(database::Db& db, std::string_view conversation_id, std::string_view now) {
    using Row = std::tuple<std::optional<std::string>, std::int64_t, std::optional<std::string>, bool>;
    // A lease whose expiry equals now is already expired: live needs expires_at > now, due needs
    // expires_at <= now. The typeof test yields NULL for an expiry that is not text; SQLite sorts
    // a blob after any text, so such a row still reads as live, but gate_kept_live_leases will not
    // reuse it.
    auto rows = TRY(db.query_all<Row>(
        "SELECT CASE WHEN expires_at > ?2 THEN lease_json END AS lease_json, rowid, CASE "
        "WHEN typeof(expires_at) = 'text' THEN expires_at END, CASE WHEN expires_at <= ?2 THEN NOT EXISTS (SELECT 1 "
        "FROM authorization_audit a WHERE a.event = 'lease_expired' AND a.subject_id = capability_leases.id) ELSE 0 "
        "END FROM "
        "capability_leases WHERE conversation_id = ?1 AND revoked = 0 ORDER BY created_at DESC",
        conversation_id, now));
    GateLeaseRead read;
    read.live.reserve(rows.size());
    for (auto& [text, row, expires_at, due] : rows) {
        // Taken before the null check below, because only expired rows, whose text is null, can be
        // due.
        read.expiries_due = read.expiries_due || due;
        if (!text) continue;
        if (auto lease = gate_lease_of(row, *text)) read.live.push_back({std::move(expires_at), std::move(lease)});
    }
    return read;
}

// The rows `kept` holds that are still live at `now`, when the read they came from is still the
// one `reads` sees and the clock has not gone back; otherwise none.
std::optional<std::vector<CapabilityLease const*>> gate_kept_live_leases(GateReads const& reads,
                                                                         LiveLeaseRows const* kept,
                                                                         std::string_view now) {
    // The read flag, the epoch and the clock must all agree. If the clock went back, a lease that
    // was expired at the first read, and so was never kept, might be live again, and only a new
    // read would find it.
    if (kept == nullptr || !kept->read || !reads.unchanged_since(kept->epoch) || now < kept->now) return std::nullopt;
    std::vector<CapabilityLease const*> live;
    live.reserve(kept->rows.size());
    for (auto const& row : kept->rows) {
        // Without a text expiry there is no telling whether the row is still live, so one such row
        // gives up the whole kept set. Callers may therefore dereference the expiry of each kept
        // row once this function has returned a list.
        if (!row.expires_at) return std::nullopt;
        // The pointers do not own the leases: they are good only while kept->rows holds them.
        if (*row.expires_at > now) live.push_back(row.lease.get());
    }
    return live;
}

// The policies that have granted a lease in the conversation, whatever became of the lease; only
// the id is read, and a row that is no JSON or names no policy adds none.
Result<std::set<std::string>> gate_read_used_policy_ids(database::Db& db, std::string_view conversation_id) {
    // json_valid has to be tested first, since json_type raises an error on malformed JSON and
    // would fail the whole query. Revoked and expired leases are included on purpose: the query
    // has no filter on either.
    auto rows = TRY(db.query_all<std::optional<std::string>>(
        "SELECT DISTINCT CASE WHEN json_valid(lease_json) THEN CASE WHEN json_type(lease_json, '$.sourcePolicyId') "
        "= 'text' THEN json_extract(lease_json, '$.sourcePolicyId') END END FROM capability_leases WHERE "
        "conversation_id = ?1",
        conversation_id));
    std::set<std::string> used;
    for (auto& id : rows) {
        if (id) used.insert(std::move(*id));
    }
    return used;
}

// Counts one call, and its cost, on the lease in memory; the caller stores it. With 4 calls in the
// current window, a call inside it makes 5, while a call that opens a new window sets the count to
// 1, because that call is the first of the window. Additions saturate, so a counter at its maximum
// stays there and does not wrap to zero and free the budget.
void gate_charge(CapabilityLease& lease, std::uint64_t cost, std::optional<std::string> const& new_window_end) {
    auto& budgets = lease.budgets;
    budgets.calls_used = saturating_add(budgets.calls_used, 1);
    if (cost > 0) budgets.spend_used_micros = saturating_add(budgets.spend_used_micros, cost);
    if (new_window_end) {
        budgets.window_ends_at = *new_window_end;
        budgets.calls_in_window = 1;
    } else if (budgets.window_secs) {
        budgets.calls_in_window = saturating_add(budgets.calls_in_window, 1);
    }
}

}  // namespace

// Ids that many conversations share. Leases are tied to a conversation id, so one granted under
// such an id would cover all of them; grant_lease refuses these ids and
// try_materialize_standing_policy gives them nothing.
bool is_shared_conversation_id(std::string_view conversation_id) {
    return conversation_id == "session-without-conversation" || conversation_id == "gateway-catalog";
}

// Opens a read transaction, or keeps the one already open, so that successive reads see one state
// of the database. It can be called repeatedly.
void GateReads::begin() {
    if (m_open) {
        if (!m_db->is_autocommit()) return;
        // The library ended it after a failed statement: what is read next is a new state.
        m_open = false;
        ++m_epoch;
    }
    // A transaction that this object did not open is left alone. m_open stays false, so end() will
    // not commit it and unchanged_since() reports false.
    if (!m_db->is_autocommit()) return;
    // A failed BEGIN is not an error: the reads then run one by one, and since m_open stays false
    // no kept rows are reused.
    if (m_db->execute("BEGIN DEFERRED")) m_open = true;
}

// The epoch moves on as soon as the transaction is given up, whether or not the commit works, so
// rows read in it no longer pass unchanged_since.
void GateReads::end() {
    if (!m_open) return;
    m_open = false;
    ++m_epoch;
    if (m_db->is_autocommit()) return;
    // A failed COMMIT can leave the transaction open, which would hold its snapshot and locks on
    // the shared connection; the rollback ends it.
    if (!m_db->execute("COMMIT")) (void)m_db->execute_batch("ROLLBACK");
}

// True only while the same transaction is still open. The autocommit check catches one that SQLite
// ended by itself, before begin() has had the chance to notice and raise the epoch.
bool GateReads::unchanged_since(std::uint64_t seen) const {
    return m_open && !m_db->is_autocommit() && m_epoch == seen;
}

// Does no I/O; the file is opened by the first lock_connection.
ToolAuthorizationState::ToolAuthorizationState(std::filesystem::path db_path) : m_db_path(std::move(db_path)) {}

std::shared_ptr<ToolAuthorizationState> ToolAuthorizationState::for_data_dir(std::filesystem::path const& data_dir) {
    return std::make_shared<ToolAuthorizationState>(data_dir / kGateDbFileName);
}

// Hands out the connection together with the lock that guards it. The Db pointer may be used only
// while the returned Locked is alive.
Result<ToolAuthorizationState::Locked> ToolAuthorizationState::lock_connection() {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Unavailable, std::string(kPoisonedLock));
    if (!m_db) {
        std::error_code ignored;
        // An error here is ignored because the directory may simply exist; if it is really
        // missing, opening the database fails and reports it.
        std::filesystem::create_directories(m_db_path.parent_path(), ignored);
        auto opened = TRY(database::Db::open(m_db_path));
        TRY(opened.execute_batch("PRAGMA secure_delete = ON;"));
        TRY(init_schema(opened));
        m_db.emplace(std::move(opened));
    }
    if (!m_db) return fail(ErrorKind::Unavailable, "authorization store unavailable");
    return Locked{std::move(*guard), &*m_db};
}

void ToolAuthorizationState::run_locked_for_testing(std::function<void(database::Db&)> const& body) {
    auto locked = lock_connection();
    if (!locked) return;
    body(*locked->db);
}

// Refuses bad durations and shared ids before taking the lock, then stores the lease and records
// it. The lease is stored first, so an audit entry never names a lease whose write failed.
Result<CapabilityLease> ToolAuthorizationState::grant_lease(std::string_view conversation_id, std::string_view label,
                                                            std::int64_t duration_secs,
                                                            LeasePredicates const& predicates,
                                                            LeaseBudgets const& budgets) {
    if (duration_secs < 1) return fail(ErrorKind::InvalidInput, "A capability lease needs a positive duration.");
    if (is_shared_conversation_id(conversation_id)) {
        return fail(ErrorKind::InvalidInput, std::string(kNeedsOwnConversation));
    }
    CapabilityLease lease;
    lease.id = new_uuid_v4_string();
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    lease.conversation_id = std::string(conversation_id);
    lease.label = std::string(label);
    lease.created_at = TRY(current_timestamp(db));
    lease.expires_at = TRY(timestamp_plus_seconds(db, duration_secs));
    // A window that cannot end would fail every call the lease covers.
    TRY(gate_window_end(db, budgets));
    lease.predicates = predicates;
    lease.budgets = budgets;
    TRY(write_lease(db, lease));
    audit(db, lease.conversation_id, AuditEvent::LeaseGranted, AuditContext::for_lease(lease), lease.created_at);
    return lease;
}

// The result includes expired and revoked leases, newest first. Expiries that are due get their
// audit entry beforehand, so listing writes to the database too.
Result<std::vector<CapabilityLease>> ToolAuthorizationState::list_leases(std::string_view conversation_id) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    record_lease_expiries_audited(db, conversation_id, now);
    return read_leases(db, conversation_id);
}

// Returns true only when this call did the revoking: an unknown id and a lease already revoked
// both give false and write no audit entry. An unreadable row is an error here, unlike in
// read_lease, so the caller is not told that there was nothing to revoke.
Result<bool> ToolAuthorizationState::revoke_lease(std::string_view lease_id) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto stored =
        TRY(db.query_optional<std::string>("SELECT lease_json FROM capability_leases WHERE id = ?1", lease_id));
    if (!stored) return false;
    auto lease = read_lease_text(*stored);
    if (!lease)
        return fail(ErrorKind::Corrupt, fmt::format("Capability lease was unreadable: {}", lease.error().message));
    if (lease->revoked) return false;
    lease->revoked = true;
    // Updates the revoked column and the JSON together. The column is what the live lease query
    // filters on, so the lease drops out of the next fresh read.
    TRY(write_lease(db, *lease));
    auto const now = TRY(current_timestamp(db));
    audit(db, lease->conversation_id, AuditEvent::LeaseRevoked, AuditContext::for_lease(*lease), now);
    return true;
}

Result<LeaseEvaluation> ToolAuthorizationState::evaluate_and_charge_leases(std::string_view conversation_id,
                                                                           OperationRequest const& operation) {
    auto locked = TRY(lock_connection());
    // Declared after the lock, so it is destroyed before the lock is released.
    GateReads reads(*locked.db);
    // The namespace is needed: the bare name would find this member and not the free function.
    // Without kept rows, the leases are read afresh.
    return gate::evaluate_and_charge_leases(reads, conversation_id, operation, nullptr);
}

// Finds the lease that covers the operation, charges it and returns the evaluation. An exclusion
// is audited and returned with nothing charged; an outcome that is neither covered nor excluded is
// returned without a write. Passing `kept` lets a second evaluation in the same read reuse the
// rows of the first.
Result<LeaseEvaluation> evaluate_and_charge_leases(GateReads& reads, std::string_view conversation_id,
                                                   OperationRequest const& operation, LiveLeaseRows* kept) {
    auto& db = reads.db();
    reads.begin();
    // This one time decides liveness and window ends and stamps the audit entries, so a lease
    // cannot lapse between two steps of the same decision.
    auto const now = TRY(current_timestamp(db));
    // The due "lease_expired" entries are written when a read finds some: for rows kept from the
    // first evaluation, a lease that lapsed since; else the read below says so.
    auto const write_expiries = [&] {
        reads.write([&] {
            record_lease_expiries_audited(db, conversation_id, now);
            return true;
        });
    };
    auto still_live = gate_kept_live_leases(reads, kept, now);
    // Looks for a kept row that has lapsed since it was read. Its expiry still needs an audit
    // entry, and the leases are then read again.
    if (still_live &&
        std::any_of(kept->rows.begin(), kept->rows.end(), [&](auto const& row) { return *row.expires_at <= now; })) {
        write_expiries();
        // The list points into kept->rows, which the fresh read below replaces, so it has to go
        // first.
        still_live.reset();
    }
    LiveLeaseRows read_now;
    if (!still_live) {
        // The rows go to the caller's holder if there is one, else to the local one. Either
        // outlives the loop below, whose pointers lead into it.
        auto& holder = kept != nullptr ? *kept : read_now;
        // Cleared until the read succeeds, so a failed read does not leave old rows marked as
        // usable.
        holder.read = false;
        auto const read_epoch = reads.epoch();
        auto read = gate_read_live_leases(db, conversation_id, now);
        // A failed read cannot say whether expiries are due, so they are recorded in that case
        // too, before the error is returned.
        if (!read || read->expiries_due) write_expiries();
        if (!read) return fail(std::move(read).error());
        holder.rows = std::move(read->live);
        holder.read = true;
        // Read before any write above: a later evaluation reads again if one came.
        holder.epoch = read_epoch;
        holder.now = std::string(now);
        still_live.emplace();
        still_live->reserve(holder.rows.size());
        for (auto const& row : holder.rows)
            still_live->push_back(row.lease.get());
    }
    auto& leases = *still_live;
    // Goes round again only after dropping a lease whose window cannot be represented. Each round
    // removes one lease, so the loop ends.
    for (;;) {
        auto evaluation =
            evaluate_for_conversation(std::span<CapabilityLease const* const>(leases), operation, conversation_id, now);
        if (std::holds_alternative<Excluded>(evaluation)) {
            reads.write([&] {
                audit(db, conversation_id, AuditEvent::LeaseDenied, AuditContext::for_request(operation, std::nullopt),
                      now);
                return true;
            });
            return evaluation;
        }
        auto const* covered = std::get_if<Covered>(&evaluation);
        if (covered == nullptr) return evaluation;
        // Dereferencing the result relies on the evaluation naming a lease from the list it was
        // given.
        auto const found =
            std::find_if(leases.begin(), leases.end(), [&](auto const* l) { return l->id == covered->lease_id; });
        // A copy, because the lease in the list is shared with the memo and the kept rows and must
        // keep matching its stored text.
        CapabilityLease lease = **found;
        std::optional<std::string> new_window_end;
        auto const& budgets = lease.budgets;
        // A window opens at the first call and again once the old one has ended; an end equal to
        // now counts as ended. With 60 seconds and an end of 12:01:00.000, a call at 12:00:59.999
        // stays in the window, and one at 12:01:00.000 opens the next, ending about 12:02:00.
        if (budgets.window_secs && (!budgets.window_ends_at || now >= *budgets.window_ends_at)) {
            auto end = timestamp_plus_seconds(db, std::max<std::int64_t>(*budgets.window_secs, 1));
            if (!end && gate_time_out_of_range(end.error())) {
                // Stored before such windows were refused; the next lease may still cover the call.
                gate_store_log().warn("[tool-authorization] Skipping lease {}: {}", lease.id, end.error().message);
                // Removes only the pointer. The kept rows still hold the lease, so a later
                // evaluation that reuses them considers it again.
                leases.erase(found);
                continue;
            }
            // Reached with an error only for a failure of the store itself, which ends the
            // decision before anything is charged.
            new_window_end = TRY(std::move(end));
        }
        gate_charge(lease, operation.cost_micros, new_window_end);
        // If the charge cannot be stored, the caller gets the error and not the covered
        // evaluation, so no call goes ahead on a lease without being counted.
        TRY(reads.write([&]() -> Result<void> {
            TRY(write_lease(db, lease));
            audit(db, conversation_id, AuditEvent::LeaseUsed, AuditContext::for_request(operation, lease.id), now);
            return {};
        }));
        return evaluation;
    }
}

Result<std::optional<CapabilityLease>> ToolAuthorizationState::try_materialize_standing_policy(
    std::string_view conversation_id, OperationRequest const& operation) {
    auto locked = TRY(lock_connection());
    GateReads reads(*locked.db);
    return gate::try_materialize_standing_policy(reads, conversation_id, operation);
}

// Turns the first enabled, unused policy that covers the operation into a stored lease and returns
// it; an empty result means no policy applied. The operation is not charged to the new lease here.
Result<std::optional<CapabilityLease>> try_materialize_standing_policy(GateReads& reads,
                                                                       std::string_view conversation_id,
                                                                       OperationRequest const& operation) {
    auto& db = reads.db();
    // These ids are every profile's at once; a lease under one would cross profiles.
    if (is_shared_conversation_id(conversation_id)) return std::optional<CapabilityLease>();
    reads.begin();
    std::optional<std::string> owner;
    if (auto found = db.query_optional<std::string>(
            "SELECT profile_id FROM authorization_conversation_profiles WHERE conversation_id = ?1", conversation_id)) {
        owner = std::move(*found);
    }
    // A conversation with no recorded profile gets the policies whose profile_id is NULL, not
    // those of all profiles. They come newest first, which decides which one wins when several
    // would cover the operation.
    auto policies = TRY(read_standing_policies(db, owner ? std::optional<std::string_view>(*owner) : std::nullopt));
    // With no enabled policy there is nothing to grant, and the scan of the conversation's leases
    // is spared.
    if (std::none_of(policies.begin(), policies.end(), [](auto const& p) { return p.enabled; })) {
        return std::optional<CapabilityLease>();
    }
    auto const now = TRY(current_timestamp(db));
    // One lease per policy per conversation, even once that lease has expired or been revoked.
    auto const used_policies = TRY(gate_read_used_policy_ids(db, conversation_id));
    for (auto const& policy : policies) {
        // A policy counts as used only once its lease is stored, so one that did not cover this
        // operation is tried again for the next.
        if (!policy.enabled || used_policies.contains(policy.id)) continue;
        auto const lease_id = new_uuid_v4_string();
        // A lifetime or window stored before they were bounded would fail every authorization here.
        auto expires_at = timestamp_plus_seconds(db, std::max<std::int64_t>(1, policy.max_duration_secs));
        // The window is computed only if the expiry worked; otherwise an empty placeholder stands
        // in, and the line below reports the expiry's error first.
        auto window_end = expires_at ? gate_window_end(db, policy.budgets) : Result<std::optional<std::string>>();
        auto const* failed = !expires_at ? &expires_at.error() : !window_end ? &window_end.error() : nullptr;
        if (failed != nullptr) {
            // An error of the store ends the search; a time out of range rules out only this
            // policy.
            if (!gate_time_out_of_range(*failed)) return fail(*failed);
            gate_store_log().warn("[tool-authorization] Skipping standing policy {}: {}", policy.id, failed->message);
            continue;
        }
        auto candidate = candidate_lease(policy, conversation_id, lease_id, now, *expires_at);
        // The candidate is tested on its own, so the conversation's other leases play no part.
        // Nothing has been written yet, and a candidate that does not cover the operation is
        // simply dropped.
        auto evaluation = evaluate_for_conversation({candidate}, operation, conversation_id, now);
        if (!std::holds_alternative<Covered>(evaluation)) continue;
        TRY(reads.write([&]() -> Result<void> {
            TRY(write_lease(db, candidate));
            audit(db, conversation_id, AuditEvent::LeaseAutoGranted, AuditContext::for_auto_lease(candidate, policy.id),
                  now);
            return {};
        }));
        return std::optional<CapabilityLease>(std::move(candidate));
    }
    return std::optional<CapabilityLease>();
}

// Stores a policy under a new id with created_at equal to updated_at. It grants nothing by itself:
// leases come from try_materialize_standing_policy.
Result<StandingPolicy> ToolAuthorizationState::create_standing_policy_for_profile(std::string_view profile_id,
                                                                                  StandingPolicyInput const& input) {
    TRY(gate_validate_policy_input(input));
    StandingPolicy policy;
    policy.id = new_uuid_v4_string();
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    TRY(gate_check_policy_times(db, input));
    auto const now = TRY(current_timestamp(db));
    policy.label = input.label;
    policy.enabled = input.enabled;
    policy.max_duration_secs = input.max_duration_secs;
    policy.predicates = input.predicates;
    policy.budgets = input.budgets;
    policy.created_at = now;
    policy.updated_at = now;
    TRY(write_standing_policy(db, profile_id, policy));
    return policy;
}

// Replaces all settings of the policy and keeps its id and created_at. An empty result means that
// the profile has no readable policy with this id. Leases it has already granted are rows of their
// own and keep their old terms, and since the id stays the same, a conversation that has had its
// lease gets no second one.
Result<std::optional<StandingPolicy>> ToolAuthorizationState::update_standing_policy_for_profile(
    std::string_view profile_id, std::string_view policy_id, StandingPolicyInput const& input) {
    TRY(gate_validate_policy_input(input));
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto existing = TRY(read_standing_policy(db, profile_id, policy_id));
    if (!existing) return std::optional<StandingPolicy>();
    TRY(gate_check_policy_times(db, input));
    auto const now = TRY(current_timestamp(db));
    StandingPolicy policy;
    policy.id = existing->id;
    policy.created_at = existing->created_at;
    policy.label = input.label;
    policy.enabled = input.enabled;
    policy.max_duration_secs = input.max_duration_secs;
    policy.predicates = input.predicates;
    policy.budgets = input.budgets;
    policy.updated_at = now;
    TRY(write_standing_policy(db, profile_id, policy));
    return std::optional<StandingPolicy>(std::move(policy));
}

// A policy of another profile is not matched and gives false, the same as an unknown id. Leases
// already granted from the policy are not touched.
Result<bool> ToolAuthorizationState::delete_standing_policy_for_profile(std::string_view profile_id,
                                                                        std::string_view policy_id) {
    auto locked = TRY(lock_connection());
    auto deleted = TRY(
        locked.db->execute("DELETE FROM standing_policies WHERE id = ?1 AND profile_id = ?2", policy_id, profile_id));
    return deleted > 0;
}

Result<std::vector<StandingPolicy>> ToolAuthorizationState::list_standing_policies_for_profile(
    std::string_view profile_id) {
    auto locked = TRY(lock_connection());
    return read_standing_policies(*locked.db, profile_id);
}

// ---- Store functions ----

Result<void> init_schema(database::Db& db) {
    // These steps run each time the database is opened, so they have to cope with tables that are
    // already there: an existing table is left as it is, and columns it lacks are added
    // separately.
    TRY(db.execute_batch(
        "CREATE TABLE IF NOT EXISTS tool_decisions ("
        " conversation_id TEXT NOT NULL,"
        " publisher_slug TEXT NOT NULL,"
        " tool_name TEXT NOT NULL,"
        " decision TEXT NOT NULL,"
        " updated_at TEXT NOT NULL,"
        " PRIMARY KEY (conversation_id, publisher_slug, tool_name));"
        "CREATE TABLE IF NOT EXISTS capability_leases ("
        " id TEXT PRIMARY KEY,"
        " conversation_id TEXT NOT NULL,"
        " expires_at TEXT NOT NULL,"
        " revoked INTEGER NOT NULL DEFAULT 0,"
        " lease_json TEXT NOT NULL,"
        " created_at TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_capability_leases_conversation ON capability_leases(conversation_id);"
        "CREATE TABLE IF NOT EXISTS standing_policies ("
        " id TEXT PRIMARY KEY,"
        " profile_id TEXT,"
        " enabled INTEGER NOT NULL DEFAULT 1,"
        " policy_json TEXT NOT NULL,"
        " created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL);"));
    // Must come before the next batch, whose index names profile_id: on a table without that
    // column the index could not be created.
    TRY(add_authorization_column_if_missing(db, kStandingPolicies));
    TRY(db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_standing_policies_profile_enabled ON standing_policies(profile_id, enabled);"
        "CREATE TABLE IF NOT EXISTS authorization_conversation_profiles ("
        " conversation_id TEXT PRIMARY KEY,"
        " profile_id TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS dispatch_handles ("
        " id TEXT PRIMARY KEY,"
        " conversation_id TEXT NOT NULL,"
        " route TEXT NOT NULL,"
        " publisher_slug TEXT NOT NULL,"
        " tool_name TEXT NOT NULL,"
        " binding TEXT NOT NULL,"
        " lease_id TEXT,"
        " uses_remaining INTEGER NOT NULL,"
        " expires_at TEXT NOT NULL,"
        " created_at TEXT NOT NULL);"));
    auto const has_reservations = TRY(db.query_one<bool>(
        "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'spend_reservations')"));
    // A table from before receipt ids cannot be carried over: its rows are dropped with it.
    if (has_reservations && !db.prepares("SELECT receipt_id FROM spend_reservations LIMIT 0")) {
        // Dropped so that the CREATE TABLE IF NOT EXISTS below really creates the new layout; with
        // the old table in place it would do nothing.
        TRY(db.execute_batch("DROP TABLE spend_reservations"));
    }
    TRY(
        db.execute_batch("CREATE TABLE IF NOT EXISTS spend_reservations ("
                         " id TEXT PRIMARY KEY,"
                         " receipt_id TEXT NOT NULL UNIQUE,"
                         " conversation_id TEXT NOT NULL,"
                         " lease_id TEXT NOT NULL,"
                         " reserved_micros INTEGER NOT NULL,"
                         " asset TEXT,"
                         " created_at TEXT NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS gateway_settlement_receipts ("
                         " receipt_id TEXT PRIMARY KEY,"
                         " profile_id TEXT,"
                         " initial_handle_id TEXT NOT NULL,"
                         " retry_handle_id TEXT,"
                         " lease_id TEXT,"
                         " state TEXT NOT NULL CHECK (state IN ('pending', 'accounted', 'cancelled')),"
                         " locally_accounted INTEGER NOT NULL DEFAULT 0,"
                         " retry_minted INTEGER NOT NULL DEFAULT 0,"
                         " charged_micros INTEGER,"
                         " asset TEXT,"
                         " created_at TEXT NOT NULL,"
                         " updated_at TEXT NOT NULL);"));
    // As with the policies, the column has to exist before the index below that uses it.
    TRY(add_authorization_column_if_missing(db, kGatewaySettlementReceipts));
    TRY(db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_gateway_settlement_receipts_profile_state ON "
        "gateway_settlement_receipts(profile_id, state, created_at);"
        "CREATE INDEX IF NOT EXISTS idx_gateway_settlement_receipts_pending ON gateway_settlement_receipts(state, "
        "created_at) WHERE state = 'pending';"));
    TRY(approval_continuation::init_schema(db));
    TRY(authorization_audit::init_schema(db));
    return {};
}

// Tests for the column by preparing a query that names it; nothing is read. The added column is
// nullable and has no default, so existing rows get a NULL profile. Table and column names cannot
// be bound as parameters, which is why they are formatted into the SQL.
Result<void> add_authorization_column_if_missing(database::Db& db, database::SqlName table) {
    if (db.prepares(fmt::format("SELECT {} FROM {} LIMIT 1", kProfileIdColumn.view(), table.view()))) return {};
    return db.execute_batch(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table.view(), kProfileIdColumn.view(), "TEXT"));
}

// The format has a fixed width, milliseconds and UTC, so comparing two texts compares the times:
// T09:59:59.999Z sorts before T10:00:00.000Z. SQL and C++ comparisons here both rely on this, so a
// change of format would also break comparisons with rows already stored.
Result<std::string> current_timestamp(database::Db& db) {
    return gate_read_time(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')", std::nullopt, 0);
}

// Counts from the clock at the moment of this query, not from a `now` the caller read earlier; the
// two can differ slightly. For 300 the modifier is "300 seconds".
Result<std::string> timestamp_plus_seconds(database::Db& db, std::int64_t seconds) {
    std::string const modifier = fmt::format("{} seconds", seconds);
    return gate_read_time(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now', ?1)", modifier, seconds);
}

// An unreadable lease is reported as absent, without a warning; only a failure of the query is an
// error.
Result<std::optional<CapabilityLease>> read_lease(database::Db& db, std::string_view lease_id) {
    auto stored =
        TRY(db.query_optional<std::string>("SELECT lease_json FROM capability_leases WHERE id = ?1", lease_id));
    if (!stored) return std::optional<CapabilityLease>();
    auto lease = read_lease_text(*stored);
    if (!lease) return std::optional<CapabilityLease>();
    return std::optional<CapabilityLease>(std::move(*lease));
}

// Applies no filter on expiry or revocation. The rowid is read along as the key for the memo.
Result<std::vector<CapabilityLease>> read_leases(database::Db& db, std::string_view conversation_id) {
    auto rows = TRY(db.query_all<std::tuple<std::string, std::int64_t>>(
        "SELECT lease_json, rowid FROM capability_leases WHERE conversation_id = ?1 ORDER BY created_at DESC",
        conversation_id));
    return gate_leases_of(rows);
}

// Inserts the lease or updates it in place, which keeps its rowid and so its one entry in the
// memo. The expires_at and revoked columns repeat what the JSON holds because the queries filter
// on them; both must be written together. On an update, conversation_id and created_at keep their
// stored values.
Result<void> write_lease(database::Db& db, CapabilityLease const& lease) {
    TRY(db.execute(
        "INSERT INTO capability_leases (id, conversation_id, expires_at, revoked, lease_json, created_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET expires_at = excluded.expires_at, revoked = "
        "excluded.revoked, lease_json = excluded.lease_json",
        lease.id, lease.conversation_id, lease.expires_at, lease.revoked, lease_text(lease), lease.created_at));
    return {};
}

// IS and not = in the query, so an empty profile finds the rows whose profile_id is NULL; = would
// match none. An unreadable policy is reported as absent.
Result<std::optional<StandingPolicy>> read_standing_policy(database::Db& db, std::optional<std::string_view> profile_id,
                                                           std::string_view policy_id) {
    auto stored = TRY(db.query_optional<std::string>(
        "SELECT policy_json FROM standing_policies WHERE id = ?1 AND profile_id IS ?2", policy_id, profile_id));
    if (!stored) return std::optional<StandingPolicy>();
    auto policy = read_policy_text(*stored);
    if (!policy) return std::optional<StandingPolicy>();
    return std::optional<StandingPolicy>(std::move(*policy));
}

// The id breaks ties between policies created in the same millisecond, so the order, and with it
// the policy tried first, is stable. An unreadable row is skipped with a warning so that it does
// not block the others.
Result<std::vector<StandingPolicy>> read_standing_policies(database::Db& db,
                                                           std::optional<std::string_view> profile_id) {
    auto rows = TRY(db.query_all<std::string>(
        "SELECT policy_json FROM standing_policies WHERE profile_id IS ?1 ORDER BY created_at DESC, id DESC",
        profile_id));
    std::vector<StandingPolicy> policies;
    policies.reserve(rows.size());
    for (auto const& text : rows) {
        auto policy = read_policy_text(text);
        if (!policy) {
            gate_store_log().warn("[tool-authorization] Skipping unreadable standing policy row: {}",
                                  policy.error().message);
            continue;
        }
        policies.push_back(std::move(*policy));
    }
    return policies;
}

// On a conflict the profile_id and created_at keep their stored values, so an update cannot move a
// policy to another profile. The enabled column repeats the value in the JSON.
Result<void> write_standing_policy(database::Db& db, std::optional<std::string_view> profile_id,
                                   StandingPolicy const& policy) {
    TRY(db.execute(
        "INSERT INTO standing_policies (id, profile_id, enabled, policy_json, created_at, updated_at) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, policy_json = excluded.policy_json, "
        "updated_at = excluded.updated_at",
        policy.id, profile_id, policy.enabled, policy_text(policy), policy.created_at, policy.updated_at));
    return {};
}

void record_lease_expiries_audited(database::Db& db, std::string_view conversation_id, std::string_view now) {
    if (auto recorded = authorization_audit::record_lease_expiries(db, conversation_id, now); !recorded) {
        gate_store_log().warn("[tool-authorization] Failed to record lease expiries: {}", recorded.error().message);
    }
}

// Expires the conversation's overdue approvals and writes one audit entry for each row that this
// call expired. A failure is logged and the caller carries on, with no entries written.
void expire_overdue_audited(database::Db& db, std::string_view conversation_id, std::string_view now) {
    auto expired = approval_continuation::expire_overdue(db, conversation_id, now);
    if (!expired) {
        gate_store_log().warn("[tool-authorization] Failed to expire overdue approvals: {}", expired.error().message);
        return;
    }
    for (auto const& row : *expired) {
        audit(db, row.conversation_id, AuditEvent::ApprovalExpired,
              AuditContext::for_approval(row.approval_id, row.requested.route, row.requested.publisher_slug,
                                         row.requested.tool_name),
              now);
    }
}

// Returns nothing on purpose: a decision already made or stored is not undone because its entry
// could not be written. The log line is then the only trace.
void audit(database::Db& db, std::string_view conversation_id, AuditEvent event, AuditContext const& context,
           std::string_view at) {
    if (auto recorded = authorization_audit::record(db, conversation_id, event, context, at); !recorded) {
        gate_store_log().warn("[tool-authorization] Failed to record audit event {}: {}", audit_event_name(event),
                              recorded.error().message);
    }
}

// Stores a handle with a single use and a life of 300 seconds and returns its id. Without a lease,
// lease_id is stored as NULL.
Result<std::string> mint_dispatch_handle(database::Db& db, std::string_view conversation_id, ToolRoute route,
                                         std::string_view publisher_slug, std::string_view tool_name,
                                         std::string_view binding, std::optional<std::string_view> lease_id,
                                         std::string_view now) {
    // Clears the expired handles of all conversations, not just this one; doing it at each mint
    // keeps the table from growing without a separate cleanup.
    TRY(db.execute("DELETE FROM dispatch_handles WHERE expires_at <= ?1", now));
    auto id = new_uuid_v4_string();
    auto const expires_at = TRY(timestamp_plus_seconds(db, 300));
    TRY(db.execute(
        "INSERT INTO dispatch_handles (id, conversation_id, route, publisher_slug, tool_name, binding, lease_id, "
        "uses_remaining, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        id, conversation_id, route_name(route), publisher_slug, tool_name, binding, lease_id, 1, expires_at, now));
    return id;
}

// Mints a handle for a stored approval request, with no lease attached. A route that does not
// parse, or a request without a binding, gives an empty result and not an error, and nothing is
// written.
Result<std::optional<std::string>> mint_handle_for_capability(database::Db& db, ContinuationRow const& row,
                                                              std::string_view now) {
    auto const route = parse_route(row.requested.route);
    if (!route || !row.requested.binding) return std::optional<std::string>();
    auto id = TRY(mint_dispatch_handle(db, row.conversation_id, *route, row.requested.publisher_slug,
                                       row.requested.tool_name, *row.requested.binding, std::nullopt, now));
    return std::optional<std::string>(std::move(id));
}

}  // namespace tavro::gate
