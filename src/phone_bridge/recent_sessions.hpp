#pragma once
// Coding-agent sessions run outside the desktop, read from their transcripts in the agent's
// projects folder (~/.claude/projects/{project}/{session id}.jsonl): the sessions of the last
// hour and the project folders of the last week. Nothing is cached; nothing fails (a file that
// cannot be read just drops out). Only the first 64 lines of a transcript are read, and a line
// over 1 MiB ends that transcript's reading.
//
// Threads: blocking file-system work on the caller's thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::phone_bridge {

inline constexpr std::int64_t kRecentSessionAge = 3'600'000;
inline constexpr std::size_t kRecentSessionCount = 25;
inline constexpr std::int64_t kProjectRootAge = 604'800'000;
inline constexpr std::size_t kProjectRootCount = 100;
inline constexpr std::size_t kTranscriptLines = 64;
inline constexpr std::size_t kTitleChars = 120;

struct TranscriptCandidate {
    std::filesystem::path path;
    std::string session_id;
    std::int64_t modified_ms = 0;
};

struct ExternalClaudeSession {
    std::string session_id;
    std::string cwd;
    std::string title;
    std::int64_t updated_at = 0;
    bool operator==(ExternalClaudeSession const&) const = default;
};
nlohmann::ordered_json to_json(ExternalClaudeSession const& session);

// "{36 of -, 0-9, a-f, A-F}.jsonl"
bool is_transcript_name(std::string_view name);
std::vector<TranscriptCandidate> recent_transcript_paths(std::filesystem::path const& projects_root,
                                                         std::int64_t now_ms, std::int64_t age_limit_ms,
                                                         std::size_t count_limit);
std::optional<std::pair<std::string, std::string>> read_cwd_and_title(std::filesystem::path const& path);
std::vector<ExternalClaudeSession> scan_recent_sessions(std::filesystem::path const& projects_root, std::int64_t now_ms,
                                                        std::vector<std::string> const& left_out);
std::vector<std::string> project_roots(std::filesystem::path const& projects_root, std::int64_t now_ms);

// The same against the user's projects folder and the system clock.
std::vector<ExternalClaudeSession> scan_recent_sessions(std::vector<std::string> const& left_out);
std::vector<std::string> project_roots();

}  // namespace tavro::phone_bridge
