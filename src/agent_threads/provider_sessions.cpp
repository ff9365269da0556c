/*
 * Keeps the rows that bind provider sessions to agent threads, with the archive flag on each.
 * Fencing sets the flag even when no owner is known, and a later claim reads it in the transaction
 * that binds the row, so a session archived early does not come back live unless its fence was
 * lifted first. Fencing and the owner lookup share one search order, recorded row before thread
 * id. The two helpers ending in in_transaction leave begin and commit to their public callers.
 */
#include "agent_threads/provider_sessions.hpp"

#include <algorithm>
#include <utility>

#include "agent_threads/agent_records.hpp"
#include "conversations/derived_kind_sql.hpp"

namespace tavro::agent_threads {

namespace {

// strftime gives the seconds as text, hence the cast. Two writes within one second get the same
// value.
#define TAVRO_LIFECYCLE_NOW_SQL "CAST(strftime('%s', 'now') AS INTEGER) * 1000"

// The inner join drops rows whose conversation_id is NULL, and the kind test drops an owner that
// is not an agent thread. Both look like no record, so the caller goes on to the match by id.
Result<std::optional<std::string>> recorded_owner(Db& db, std::string_view provider_session_id) {
    return db.query_optional<std::string>(
        "SELECT c.id FROM dadod_provider_session_lifecycle hpsl JOIN conversations c ON c.id = hpsl.conversation_id "
        "LEFT JOIN provider_session_runtime psr ON psr.thread_id = c.id WHERE hpsl.provider_session_id = ?1 AND "
        "(" TAVRO_DERIVED_KIND_SQL ") = 'agent' LIMIT 1",
        provider_session_id);
}

// Serves as a lookup and as a check: a direct claim uses it to reject an id that is not an agent
// thread.
Result<std::optional<std::string>> agent_thread_with_id(Db& db, std::string_view id) {
    return db.query_optional<std::string>("SELECT c.id" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
                                          "WHERE c.id = ?1 AND (" TAVRO_DERIVED_KIND_SQL ") = 'agent' LIMIT 1",
                                          id);
}

// The owner lookup without the agent-session step.
Result<std::optional<std::string>> owner_by_record_or_id(Db& db, std::string_view provider_session_id) {
    auto owner = TRY(recorded_owner(db, provider_session_id));
    // The record wins over the id match, so a session bound to another thread resolves to that
    // thread even if one with the session's own id exists.
    if (owner) return owner;
    return agent_thread_with_id(db, provider_session_id);
}

// The fence is written before an owner is sought, so it stands even when none is found. An empty
// answer therefore does not mean that the session was left unfenced.
Result<std::optional<std::string>> fence_in_transaction(Db& db, std::string_view provider_session_id, bool external,
                                                        Clock const& clock) {
    // On conflict conversation_id is left alone, so a recorded owner survives. MAX makes
    // is_external stick: a stored 1 stays 1 when the call passes false, and a stored 0 becomes 1
    // when it passes true.
    TRY(
        db.execute("INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, is_archived, "
                   "updated_at, is_external) VALUES (?1, NULL, 1, " TAVRO_LIFECYCLE_NOW_SQL ", ?2) "
                   "ON CONFLICT(provider_session_id) DO UPDATE SET is_archived = 1, updated_at = excluded.updated_at, "
                   "is_external = MAX(dadod_provider_session_lifecycle.is_external, excluded.is_external)",
                   provider_session_id, external));
    auto owner = TRY(owner_by_record_or_id(db, provider_session_id));
    if (!owner) return std::optional<std::string>{};
    // Binding the row also keeps it from the release of dormant fences, which takes only rows
    // without an owner.
    TRY(db.execute("UPDATE dadod_provider_session_lifecycle SET conversation_id = ?1 WHERE provider_session_id = ?2",
                   *owner, provider_session_id));
    auto const archived = TRY(archive_agent_conversation_in_db(db, *owner, clock));
    // If the archive step answers false no owner is reported, yet the fence and the binding above
    // are still committed by the caller.
    if (!archived) return std::optional<std::string>{};
    return owner;
}

// Answers nothing for a refusal, true when the session was bound but is archived, and false when
// it was bound live. An error or a refusal relies on the caller's rollback.
Result<std::optional<bool>> claim_in_transaction(Db& db, std::string_view conversation_id,
                                                 std::string_view provider_session_id,
                                                 std::optional<std::string> const& agent_session_id,
                                                 DadodClaimProvenance const& provenance, Clock const& clock) {
    if (auto const* restored = std::get_if<claim::Restored>(&provenance)) {
        // A restored thread has the session id as its own id; the lookup below finds the
        // conversation by that one value.
        if (conversation_id != provider_session_id) return std::optional<bool>{};
        auto const lookup = TRY(
            lookup_dadod_restoration_candidate_in_db(db, provider_session_id, restored->provenance.dadod_session_id));
        auto const* candidate = std::get_if<DadodRestorationCandidate>(&lookup);
        // The candidate is read inside this transaction and compared with what the claimer
        // expects, so a thread that differs in a compared field is refused before anything is
        // written.
        if (candidate == nullptr || !candidate_matches(*candidate, restored->provenance)) return std::optional<bool>{};
    } else {
        auto const agent = TRY(agent_thread_with_id(db, conversation_id));
        if (!agent) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    }
    // On conflict the owner is replaced but is_archived is left out of the update. An earlier
    // fence thus survives the claim and is seen by the next query.
    TRY(
        db.execute("INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, is_archived, "
                   "updated_at) VALUES (?1, ?2, 0, " TAVRO_LIFECYCLE_NOW_SQL ") "
                   "ON CONFLICT(provider_session_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
                   "updated_at = excluded.updated_at",
                   provider_session_id, conversation_id));
    // Either flag is enough: a live row on an archived conversation answers true. COALESCE is
    // needed because 0 OR NULL is NULL in SQL, not false.
    auto const archived = TRY(db.query_one<bool>(
        "SELECT hpsl.is_archived OR COALESCE(c.is_archived, 0) FROM dadod_provider_session_lifecycle hpsl "
        "JOIN conversations c ON c.id = hpsl.conversation_id WHERE hpsl.provider_session_id = ?1",
        provider_session_id));
    // The archived state is carried to both the row and the conversation, whichever had it first.
    // The agent session id is not written on this path.
    if (archived) {
        TRY(db.execute("UPDATE dadod_provider_session_lifecycle SET is_archived = 1 WHERE provider_session_id = ?1",
                       provider_session_id));
        TRY(archive_agent_conversation_in_db(db, conversation_id, clock));
        return std::optional<bool>{true};
    }
    if (agent_session_id) {
        auto const written =
            TRY(set_agent_conversation_session_id_in_db(db, conversation_id, *agent_session_id, clock));
        // Failing here also takes back the binding made above, since the caller does not commit.
        if (!written) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    }
    return std::optional<bool>{false};
}

}  // namespace

Result<OwnerLookup> lookup_agent_conversation_owner_in_db(Db& db, std::string_view provider_session_id,
                                                          std::optional<std::string> const& agent_session_id) {
    auto owner = TRY(owner_by_record_or_id(db, provider_session_id));
    // An owner found by record or id is final: the agent session id is not consulted and cannot
    // make it ambiguous.
    if (owner) return OwnerLookup{.owner = std::move(owner), .ambiguous = false};
    if (!agent_session_id) return OwnerLookup{};
    // Two rows are enough to tell one match from several. There is no ORDER BY, so with several
    // matches the owner returned is an arbitrary one and means something only while ambiguous is
    // false.
    auto const matches = TRY(db.query_all<std::string>("SELECT c.id" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
                                                       "WHERE c.agent_session_id = ?1 AND (" TAVRO_DERIVED_KIND_SQL
                                                       ") = 'agent' LIMIT 2",
                                                       *agent_session_id));
    if (matches.empty()) return OwnerLookup{};
    return OwnerLookup{.owner = matches.front(), .ambiguous = matches.size() > 1};
}

Result<bool> is_dadod_provider_session_archived_in_db(Db& db, std::string_view provider_session_id) {
    auto const archived = TRY(db.query_optional<bool>(
        "SELECT is_archived FROM dadod_provider_session_lifecycle WHERE provider_session_id = ?1",
        provider_session_id));
    return archived.value_or(false);
}

Result<std::optional<std::string>> archive_dadod_provider_session_in_db(Db& db, std::string_view provider_session_id,
                                                                        bool external, Clock const& clock) {
    // Deferred, but the first statement writes, so the write lock is taken before any read.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Deferred));
    // TRY returns before the commit on an error, so fence, binding and archiving land together or
    // not at all.
    auto owner = TRY(fence_in_transaction(db, provider_session_id, external, clock));
    TRY(transaction.commit());
    return owner;
}

// Lifting a fence clears the flag but keeps the row, with is_external still 1. The ids come back
// in the order the select gave them.
Result<std::vector<std::string>> release_dormant_external_archive_fences_in_db(Db& db,
                                                                               std::vector<std::string> const& keep,
                                                                               std::int64_t cutoff_ms) {
    auto const dormant = TRY(db.query_all<std::string>(
        "SELECT provider_session_id FROM dadod_provider_session_lifecycle WHERE conversation_id IS NULL AND "
        "is_archived = 1 AND is_external = 1 AND updated_at <= ?1",
        cutoff_ms));
    std::vector<std::string> released;
    for (auto const& id : dormant) {
        if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
        // The guard honours a claim that bound the row since the select.
        TRY(db.execute(
            "UPDATE dadod_provider_session_lifecycle SET is_archived = 0, updated_at = " TAVRO_LIFECYCLE_NOW_SQL
            " WHERE provider_session_id = ?1 AND conversation_id IS NULL AND is_external = 1",
            id));
        released.push_back(id);
    }
    return released;
}

Result<std::optional<bool>> claim_dadod_provider_session_owner_with_provenance_in_db(
    Db& db, std::string_view conversation_id, std::string_view provider_session_id,
    std::optional<std::string> const& agent_session_id, DadodClaimProvenance const& provenance, Clock const& clock) {
    // The claim reads before it writes. Immediate takes the write lock at the start, where a
    // deferred transaction would have to upgrade its read lock and could be refused as busy.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    auto const claimed =
        TRY(claim_in_transaction(db, conversation_id, provider_session_id, agent_session_id, provenance, clock));
    if (!claimed) return claimed;  // refused: the transaction rolls back as it is dropped
    // An answer of true is committed too, which keeps the binding and the archived flag.
    TRY(transaction.commit());
    return claimed;
}

#undef TAVRO_LIFECYCLE_NOW_SQL

}  // namespace tavro::agent_threads
