/*
 * Works with the relay session id that an agent thread carries in its JSON metadata: reads it,
 * decides whether the thread can be restored by it, and replaces it with another. The restoration
 * lookup is the centre, since migration and the legacy listing both run it and so apply the same
 * checks. Migration makes its writes to metadata and lifecycle row in one transaction and answers
 * false to refuse. Apart from that, the code parses paired planner and executor ids and sorts them
 * by agent.
 */
#include "agent_threads/relay_links.hpp"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_threads/agent_records.hpp"
#include "conversations/derived_kind_sql.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tavro {

// Stands before the reader of PairedSessionIds, whose agents member has this type: a template
// specialization must be declared before the first use that would instantiate it.
template <>
struct JsonRead<agent_threads::PairedSessionAgents> {
    static Result<agent_threads::PairedSessionAgents> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct PairedSessionAgents");
        agent_threads::PairedSessionAgents agents{.planner = object.optional<std::string>("planner"),
                                                  .executor = object.optional<std::string>("executor")};
        return object.finish(std::move(agents));
    }
};

// Each member may be absent. The nested agents object says which agent has the planner id and
// which the executor id; split_paired_session_ids uses it for one agent type only.
template <>
struct JsonRead<agent_threads::PairedSessionIds> {
    static Result<agent_threads::PairedSessionIds> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct PairedSessionIds");
        agent_threads::PairedSessionIds ids{.planner = object.optional<std::string>("planner"),
                                            .executor = object.optional<std::string>("executor"),
                                            .agents = object.optional<agent_threads::PairedSessionAgents>("agents")};
        return object.finish(std::move(ids));
    }
};

}  // namespace tavro

namespace tavro::agent_threads {

namespace {

// These names are both the defaults for a pair that names no agents and the values add_paired_id
// compares with, so they must equal the names stored in the paired text.
constexpr std::string_view kClaudeCode = "claude-code";
constexpr std::string_view kCodex = "codex";

// The metadata as a JSON object, or nothing for anything else (absent, not JSON, not an object).
std::optional<nlohmann::json> metadata_object(std::optional<std::string> const& metadata) {
    if (!metadata) return std::nullopt;
    auto parsed = nlohmann::json::parse(*metadata, nullptr, false);
    // Valid JSON such as [] or 3 is turned away too, because the callers look up members by key.
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// Reads only from valid JSON: json_extract raises on malformed text, and SQLite does not promise
// to test json_valid first inside an AND, so one bad row would fail the whole statement.
#define TAVRO_STORED_RELAY_ID_SQL \
    "CASE WHEN json_valid(c.agent_metadata) THEN json_extract(c.agent_metadata, '$.dadod_session_id') END"

// An id that is absent or empty is skipped. An agent name that is neither of the two is ignored
// without an error, so its id ends up in neither list.
void add_paired_id(SplitSessionIds& out, std::optional<std::string> const& id, std::string_view agent) {
    if (!id || id->empty()) return;
    if (agent == kClaudeCode) {
        out.claude_code.push_back(*id);
    } else if (agent == kCodex) {
        out.codex.push_back(*id);
    }
}

}  // namespace

Result<PairedSessionIds> read_paired_session_ids(std::string_view text) { return read_text<PairedSessionIds>(text); }

// Text that cannot be read gives two empty lists, not an error, and so does an agent type other
// than the two handled here. A caller cannot tell these cases from a pair without ids.
SplitSessionIds split_paired_session_ids(std::string_view agent_type, std::string_view paired_session_text) {
    SplitSessionIds out;
    auto ids = read_paired_session_ids(paired_session_text);
    if (!ids) return out;
    // The roles are fixed for this type, so an agents object in the text has no effect.
    if (agent_type == "claude-codex") {
        add_paired_id(out, ids->planner, kClaudeCode);
        add_paired_id(out, ids->executor, kCodex);
    } else if (agent_type == "planner-runner") {
        std::optional<std::string> planner_agent;
        std::optional<std::string> executor_agent;
        if (ids->agents) {
            planner_agent = ids->agents->planner;
            executor_agent = ids->agents->executor;
        }
        // Each default applies on its own. With planner "a", executor "b" and agents holding only
        // planner "codex", both ids go to the codex list, "a" first, because the executor falls
        // back to codex.
        add_paired_id(out, ids->planner, planner_agent.value_or(std::string(kClaudeCode)));
        add_paired_id(out, ids->executor, executor_agent.value_or(std::string(kCodex)));
    }
    return out;
}

// Title, model and the archived flag are not compared, so an archived thread can match; the claim
// checks the flags itself after binding. An absent agent session id matches only an absent one.
bool candidate_matches(DadodRestorationCandidate const& candidate, DadodRestorationProvenance const& expected) {
    return candidate.agent_type == expected.expected_agent_type && candidate.agent_cwd == expected.expected_cwd &&
           candidate.project_root == expected.expected_project_root &&
           candidate.agent_session_id == expected.expected_agent_session_id &&
           candidate.agent_permission_mode == expected.expected_agent_permission_mode;
}

// Gives one of three answers. NotLinked means no such conversation or no relay key in its
// metadata, Refused means the key is there but a check failed, and otherwise the candidate is
// returned. An archived thread can still be a candidate, so callers that need a live one must test
// is_archived.
Result<DadodRestorationLookup> lookup_dadod_restoration_candidate_in_db(Db& db, std::string_view provider_session_id,
                                                                        std::string_view relay_session_id) {
    using Row = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                           std::optional<std::string>>;
    // The kind is fetched as a column, not used as a filter. A linked conversation that is not an
    // agent thread is therefore Refused, where a filter would make it NotLinked.
    auto row = TRY(db.query_optional<Row>(
        "SELECT c.id, c.title, c.agent_type, c.agent_session_id, c.agent_cwd, c.agent_model_id, "
        "c.agent_permission_mode, c.agent_metadata, c.project_root, "
        "c.is_archived, " TAVRO_DERIVED_KIND_SQL TAVRO_CONVERSATION_WITH_RUNTIME_SQL "WHERE c.id = ?1 LIMIT 1",
        provider_session_id));
    if (!row) return DadodRestorationLookup{restoration::NotLinked{}};
    auto& [id, title, agent_type, session, cwd, model, mode, metadata, project_root, archived_flag, kind] = *row;
    // A NULL flag counts as live. Refused carries the result, so a caller can still see whether
    // the thread was archived.
    bool const archived = archived_flag.value_or(0) != 0;
    restoration::Refused const refused{.archived = archived};

    auto const object = metadata_object(metadata);
    if (!object || !object->contains("dadod_session_id")) return DadodRestorationLookup{restoration::NotLinked{}};
    auto const& stored = object->at("dadod_session_id");
    // A key that holds null or a number is Refused, not NotLinked: the thread has a link, but not
    // a usable one.
    if (!stored.is_string()) return DadodRestorationLookup{refused};
    // Trimming does not loosen the match. A stored " r1 " passes the next test for "r1", but the
    // query after it compares the untrimmed value and does not return this thread. A blank stored
    // id is refused even if the caller passes an empty one.
    std::string const trimmed = unicode::trim(stored.get<std::string>());
    if (trimmed.empty() || trimmed != relay_session_id || kind != std::optional<std::string>("agent")) {
        return DadodRestorationLookup{refused};
    }
    // The raw stored value must match, and only this one thread may carry it.
    auto const holders =
        TRY(db.query_all<std::string>("SELECT c.id" TAVRO_CONVERSATION_WITH_RUNTIME_SQL "WHERE (" TAVRO_DERIVED_KIND_SQL
                                      ") = 'agent' AND json_valid(c.agent_metadata) AND "
                                      "(" TAVRO_STORED_RELAY_ID_SQL ") = ?1 LIMIT 2",
                                      relay_session_id));
    // If two agent threads both hold "r1", both are refused, because the id no longer points to
    // one thread. LIMIT 2 is enough to find that out.
    if (holders.size() != 1 || holders.front() != provider_session_id) return DadodRestorationLookup{refused};
    auto const non_blank = [](std::optional<std::string> const& value) {
        return value.has_value() && !unicode::is_blank(*value);
    };
    // These three are dereferenced below, so they must be present. Session, model and permission
    // mode may be absent and are passed on as they are.
    if (!non_blank(agent_type) || !non_blank(cwd) || !non_blank(project_root)) return DadodRestorationLookup{refused};
    return DadodRestorationLookup{DadodRestorationCandidate{
        .id = std::move(id),
        .title = std::move(title),
        .agent_type = std::move(*agent_type),
        .agent_cwd = std::move(*cwd),
        .project_root = std::move(*project_root),
        .agent_session_id = std::move(session),
        .agent_model_id = std::move(model),
        .agent_permission_mode = std::move(mode),
        .is_archived = archived,
    }};
}

// Returns the stored value as it is, without the trimming, blank and single-holder checks of the
// restoration lookup. A result here does not mean that the thread can be restored.
Result<std::optional<std::string>> lookup_dadod_session_id_by_conversation_in_db(Db& db,
                                                                                 std::string_view conversation_id) {
    auto const metadata = TRY(db.query_optional<std::optional<std::string>>(
        "SELECT c.agent_metadata" TAVRO_CONVERSATION_WITH_RUNTIME_SQL "WHERE c.id = ?1 AND (" TAVRO_DERIVED_KIND_SQL
        ") = 'agent' LIMIT 1",
        conversation_id));
    // The outer optional is empty when no agent thread has this id. The inner one is empty when
    // the thread's metadata is NULL, which metadata_object handles.
    if (!metadata) return std::optional<std::string>{};
    auto const object = metadata_object(*metadata);
    if (!object) return std::optional<std::string>{};
    auto const found = object->find("dadod_session_id");
    if (found == object->end() || !found->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>{found->get<std::string>()};
}

namespace {

// Has two paths. With equal ids it only records the thread's lifecycle row; with different ids it
// also rewrites the metadata. False is a refusal and may come at any step, because the caller then
// drops the transaction.
Result<bool> migrate_in_transaction(Db& db, std::string_view conversation_id, std::string_view expected,
                                    std::string_view replacement, Clock const& clock) {
    // The conversation id is passed as the provider session id: a restorable thread uses one value
    // for both, which is why the inserts below bind ?1 twice.
    auto const lookup = TRY(lookup_dadod_restoration_candidate_in_db(db, conversation_id, expected));
    auto const* candidate = std::get_if<DadodRestorationCandidate>(&lookup);
    if (candidate == nullptr || candidate->is_archived || candidate->id != conversation_id) return false;
    using LifecycleRow = std::tuple<std::optional<std::string>, std::int64_t>;
    auto const lifecycle = TRY(db.query_optional<LifecycleRow>(
        "SELECT conversation_id, is_archived FROM dadod_provider_session_lifecycle WHERE provider_session_id = ?1",
        conversation_id));
    if (replacement == expected) {
        // An existing row is accepted only when it is live and has no owner or this thread as
        // owner. Owner NULL with flag 0 passes; another owner, or NULL with flag 1, is refused, so
        // a fence is not undone here.
        if (lifecycle) {
            auto const& [owner, archived] = *lifecycle;
            bool const ownerless_live = !owner && archived == 0;
            bool const ours_live = owner == std::optional<std::string>(conversation_id) && archived == 0;
            if (!ownerless_live && !ours_live) return false;
        }
        // The conflict branch leaves is_archived alone, which the test above has found to be 0.
        // Repeating the call with the same ids only renews updated_at.
        TRY(
            db.execute("INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, "
                       "is_archived, updated_at) VALUES (?1, ?1, 0, CAST(strftime('%s', 'now') AS INTEGER) * 1000) "
                       "ON CONFLICT(provider_session_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
                       "updated_at = excluded.updated_at",
                       conversation_id));
        return true;
    }
    // For a new id even a live row without an owner refuses the move. The plain INSERT at the end
    // counts on this, as it has no conflict clause.
    if (lifecycle) return false;
    // The new id must not be held by an agent thread yet. With two holders the restoration lookup
    // would refuse both.
    auto const taken = TRY(db.query_optional<std::int64_t>(
        "SELECT 1" TAVRO_CONVERSATION_WITH_RUNTIME_SQL "WHERE (" TAVRO_DERIVED_KIND_SQL
        ") = 'agent' AND json_valid(c.agent_metadata) AND (" TAVRO_STORED_RELAY_ID_SQL ") = ?1 LIMIT 1",
        replacement));
    if (taken) return false;
    auto const old_text = TRY(db.query_one<std::string>(
        "SELECT agent_metadata FROM conversations WHERE id = ?1 AND is_archived = 0", conversation_id));
    auto object = metadata_object(old_text);
    if (!object) return false;
    auto const stored = object->find("dadod_session_id");
    if (stored == object->end() || !stored->is_string() || stored->get<std::string>() != expected) return false;
    (*object)["dadod_session_id"] = std::string(replacement);
    // nlohmann::json keeps object members in a std::map: the dump lists them in byte order.
    std::string const new_text = object->dump();
    // The old text in the WHERE clause makes this a compare and set: the row changes only while
    // its metadata is exactly what the new text was built from. Otherwise no row changes and the
    // move is refused.
    auto const changed =
        TRY(db.execute("UPDATE conversations SET agent_metadata = ?1 WHERE id = ?2 AND "
                       "is_archived = 0 AND agent_metadata = ?3",
                       new_text, conversation_id, old_text));
    if (changed != 1) return false;
    TRY(
        db.execute("INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, is_archived, "
                   "updated_at) VALUES (?1, ?1, 0, CAST(strftime('%s', 'now') AS INTEGER) * 1000)",
                   conversation_id));
    // Only this path alters the conversation itself, so only this path marks it for sync.
    TRY(mark_live_conversation_for_sync(db, conversation_id, clock));
    return true;
}

}  // namespace

Result<bool> migrate_dadod_restoration_relay_in_db(Db& db, std::string_view conversation_id, std::string_view expected,
                                                   std::string_view replacement, Clock const& clock) {
    // Refused before a transaction takes the write lock. A thread given a blank id could not be
    // restored, since the lookup refuses blank ids.
    if (unicode::is_blank(replacement)) return false;
    // Dropped without commit, the transaction rolls back: refusals leave nothing either.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    // The write lock is already held here, so no other connection can change the rows between the
    // checks and the writes.
    auto const migrated = TRY(migrate_in_transaction(db, conversation_id, expected, replacement, clock));
    if (!migrated) return false;
    TRY(transaction.commit());
    return true;
}

// Lists live agent threads that hold a relay id but have no lifecycle row. A successful migration
// or claim writes that row and so takes the thread off the list.
Result<std::vector<LegacyDadodRestorationCandidate>> list_legacy_dadod_restoration_candidates_in_db(Db& db) {
    using Row = std::tuple<std::string, std::string>;
    // The LEFT JOIN with the IS NULL test keeps threads without a lifecycle row. Requiring
    // json_type 'text' ensures that the second column is a string, as Row demands; a null or
    // numeric id never gets this far.
    auto const rows = TRY(db.query_all<Row>(
        "SELECT c.id, " TAVRO_STORED_RELAY_ID_SQL TAVRO_CONVERSATION_WITH_RUNTIME_SQL
        "LEFT JOIN dadod_provider_session_lifecycle hpsl ON hpsl.provider_session_id = c.id "
        "WHERE c.is_archived = 0 AND hpsl.provider_session_id IS NULL AND (" TAVRO_DERIVED_KIND_SQL
        ") = 'agent' AND json_valid(c.agent_metadata) AND (CASE WHEN json_valid(c.agent_metadata) THEN "
        "json_type(c.agent_metadata, '$.dadod_session_id') END) = 'text' ORDER BY c.created_at ASC, c.id ASC"));
    std::vector<LegacyDadodRestorationCandidate> out;
    for (auto const& [id, relay_id] : rows) {
        // The query does not look for shared ids, the lookup does: two threads holding "r1" both
        // appear in rows and are both left out. A refusal skips one thread, while a database error
        // ends the whole listing.
        auto lookup = TRY(lookup_dadod_restoration_candidate_in_db(db, id, relay_id));
        auto* candidate = std::get_if<DadodRestorationCandidate>(&lookup);
        // The flag is tested again because the lookup reads the conversation anew, after the query
        // that chose it.
        if (candidate == nullptr || candidate->is_archived) continue;
        out.push_back(
            LegacyDadodRestorationCandidate{.candidate = std::move(*candidate), .dadod_session_id = relay_id});
    }
    return out;
}

}  // namespace tavro::agent_threads
