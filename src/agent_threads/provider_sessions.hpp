#pragma once
// Which agent thread owns a provider session, and archive fences: one row per claimed or fenced
// session in dadod_provider_session_lifecycle. Once fenced, a session stays fenced; a later claim
// archives the claiming thread instead of binding a live session to it. Lifecycle times are the
// database's own clock in whole seconds times 1000.
//
// Blocking routines on an open connection; callers run each as one run_db job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_threads/relay_links.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::agent_threads {

inline constexpr std::string_view kAmbiguousOwner = "provider session maps to multiple agent conversations";

struct OwnerLookup {
    std::optional<std::string> owner;
    bool ambiguous = false;
    bool operator==(OwnerLookup const&) const = default;
};

// The recorded owner (while it is an agent thread), else the agent thread whose id is the session
// id, else, with an agent session id, the agent threads carrying it (two: ambiguous).
Result<OwnerLookup> lookup_agent_conversation_owner_in_db(Db& db, std::string_view provider_session_id,
                                                          std::optional<std::string> const& agent_session_id);
// The fence flag of the session's row alone; no row is false.
Result<bool> is_dadod_provider_session_archived_in_db(Db& db, std::string_view provider_session_id);
// Fences the session and archives its owner, all in one deferred transaction whose first
// statement writes. Answers the owner that was archived.
Result<std::optional<std::string>> archive_dadod_provider_session_in_db(Db& db, std::string_view provider_session_id,
                                                                        bool external, Clock const& clock);
// Lifts ownerless external fences last written at or before `cutoff_ms`, except those in `keep`.
// No transaction: updates made before a failure stay.
Result<std::vector<std::string>> release_dormant_external_archive_fences_in_db(Db& db,
                                                                               std::vector<std::string> const& keep,
                                                                               std::int64_t cutoff_ms);

namespace claim {
struct Direct {};
struct Restored {
    DadodRestorationProvenance provenance;
};
}  // namespace claim
using DadodClaimProvenance = std::variant<claim::Direct, claim::Restored>;

// One BEGIN IMMEDIATE transaction, rolled back on every exit but the commit. Answers the archived
// flag, or nothing when a restored claim is refused. A direct claim of an id that is no agent
// thread fails with "Query returned no rows".
Result<std::optional<bool>> claim_dadod_provider_session_owner_with_provenance_in_db(
    Db& db, std::string_view conversation_id, std::string_view provider_session_id,
    std::optional<std::string> const& agent_session_id, DadodClaimProvenance const& provenance, Clock const& clock);

}  // namespace tavro::agent_threads
