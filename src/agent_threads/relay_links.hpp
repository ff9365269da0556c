#pragma once
// Session ids the page and the phone bridge may name, the paired-session record of paired agent
// threads, and the older relay link ("dadod_session_id" inside agent_metadata): the restoration
// lookup, the migration of a link into the lifecycle table and the list of links not moved yet.
// The *_in_db routines block on the connection they are given and open no transaction unless
// they say so.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_threads/session_ids.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::agent_threads {

using database::Db;

struct PairedSessionAgents {
    std::optional<std::string> planner;
    std::optional<std::string> executor;
    bool operator==(PairedSessionAgents const&) const = default;
};
struct PairedSessionIds {
    std::optional<std::string> planner;
    std::optional<std::string> executor;
    std::optional<PairedSessionAgents> agents;
    bool operator==(PairedSessionIds const&) const = default;
};
// Strict: a repeated key, a wrong type or trailing text make it unreadable.
Result<PairedSessionIds> read_paired_session_ids(std::string_view text);

struct SplitSessionIds {
    std::vector<std::string> claude_code;
    std::vector<std::string> codex;
    bool operator==(SplitSessionIds const&) const = default;
};
// The Claude Code and Codex session ids of a paired thread, planner first; both empty when the
// text is unreadable or the agent type is not a paired one.
SplitSessionIds split_paired_session_ids(std::string_view agent_type, std::string_view paired_session_text);

struct DadodRestorationCandidate {
    std::string id;
    std::string title;
    std::string agent_type;
    std::string agent_cwd;
    std::string project_root;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> agent_model_id;
    std::optional<std::string> agent_permission_mode;
    bool is_archived = false;
    bool operator==(DadodRestorationCandidate const&) const = default;
};

namespace restoration {
struct NotLinked {
    bool operator==(NotLinked const&) const = default;
};
struct Refused {
    bool archived = false;
    bool operator==(Refused const&) const = default;
};
}  // namespace restoration
using DadodRestorationLookup = std::variant<restoration::NotLinked, restoration::Refused, DadodRestorationCandidate>;

// What a restored claim expects the thread still to be; compared byte for byte.
struct DadodRestorationProvenance {
    std::string dadod_session_id;
    std::string expected_agent_type;
    std::string expected_cwd;
    std::string expected_project_root;
    std::optional<std::string> expected_agent_session_id;
    std::optional<std::string> expected_agent_permission_mode;
};
bool candidate_matches(DadodRestorationCandidate const& candidate, DadodRestorationProvenance const& expected);

Result<DadodRestorationLookup> lookup_dadod_restoration_candidate_in_db(Db& db, std::string_view provider_session_id,
                                                                        std::string_view relay_session_id);
Result<std::optional<std::string>> lookup_dadod_session_id_by_conversation_in_db(Db& db,
                                                                                 std::string_view conversation_id);

// Moves the link of `conversation_id` into the lifecycle table, rewriting the stored relay id to
// `replacement` when it differs from `expected`. One BEGIN IMMEDIATE transaction; every false
// answer and every error leave nothing written.
Result<bool> migrate_dadod_restoration_relay_in_db(Db& db, std::string_view conversation_id, std::string_view expected,
                                                   std::string_view replacement, Clock const& clock);

struct LegacyDadodRestorationCandidate {
    DadodRestorationCandidate candidate;
    std::string dadod_session_id;
    bool operator==(LegacyDadodRestorationCandidate const&) const = default;
};
// Unarchived threads whose link has no lifecycle row yet, oldest first (ties by id).
Result<std::vector<LegacyDadodRestorationCandidate>> list_legacy_dadod_restoration_candidates_in_db(Db& db);

}  // namespace tavro::agent_threads
