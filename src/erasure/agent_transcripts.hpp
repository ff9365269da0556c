#pragma once
// The on-disk transcripts of the coding agents' sessions that go with deleted or cleared
// conversations: collected inside the deleting job while the rows exist, removed after it.
//
// Removal unlinks single regular files inside ~/.claude/projects and ~/.codex/sessions and never
// follows a symbolic link: a link named like a transcript, or a link on the way to one, is left.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::erasure {

struct AgentTranscriptTarget {
    std::string agent_type;  // empty when the column is NULL
    std::string agent_session_id;
    std::optional<std::string> agent_cwd;
    bool operator==(AgentTranscriptTarget const&) const = default;
};

// The targets of the conversations (rows with a non-empty agent_session_id), in list order.
Result<std::vector<AgentTranscriptTarget>> collect_agent_transcript_targets(database::Db& db,
                                                                            std::vector<std::string> const& ids);

// The roots the removal works in; unset when the home folder cannot be found.
struct TranscriptRoots {
    std::optional<std::filesystem::path> claude_projects;
    std::optional<std::filesystem::path> codex_sessions;
};
TranscriptRoots home_transcript_roots();

// Removes the targets' transcript files; logs what went and what could not, never fails. Answers
// whether every file is gone or left for good (a missing file counts as gone; a link or folder in
// its place is left), so that a removal that failed can be tried again. With no targets the roots
// are not resolved.
bool delete_agent_transcripts_best_effort(std::vector<AgentTranscriptTarget> const& targets);
bool delete_agent_transcripts_best_effort(std::vector<AgentTranscriptTarget> const& targets,
                                          TranscriptRoots const& roots);

// A target as the pending clean-up table stores it, and back (nothing for an unreadable text).
std::string target_to_json_text(AgentTranscriptTarget const& target);
std::optional<AgentTranscriptTarget> target_from_json_text(std::string const& text);

}  // namespace tavro::erasure
