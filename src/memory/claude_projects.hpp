#pragma once
// Where Claude Code keeps its per-project data: ~/.claude/projects/{encoded project folder}/,
// with one "{session id}.jsonl" transcript per session, and a project's identity (its git origin,
// else an identifier kept in the project). Only the identity ever writes a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::memory {

// ~/.claude/projects, whether or not it exists; "Could not resolve home directory" without a
// home folder.
Result<std::filesystem::path> claude_projects_root();

// The folder name Claude Code uses for a project: the canonical path (as given when it cannot be
// resolved) with every character but ASCII letters and digits turned into "-" (two for one beyond
// the Basic Multilingual Plane, which the CLI counts as two), after dropping leading slashes and
// colons, behind one "-". "/home/ana/src/my_app.web" gives "-home-ana-src-my-app-web". A name over
// 200 characters is cut to 200 and followed by "-" and the CLI's base-36 hash of the path.
std::string encode_project_dir(std::filesystem::path const& project);

// projects_root / encode_project_dir(project) / "{session_id}.jsonl"
std::filesystem::path session_jsonl_path(std::filesystem::path const& projects_root,
                                         std::filesystem::path const& project, std::string_view session_id);

// Whether the transcript of `session_id` is an existing regular file. An id that could step out
// of the project's folder (holding "/" or NUL, or "." or "..") is never a session: false.
bool session_transcript_exists(std::filesystem::path const& projects_root, std::filesystem::path const& project,
                               std::string_view session_id);

// The encoded project folder of a note: the name of the grandparent of `memory_file` (the folder
// that holds its "memory" folder); nullopt without one, or when the name is not UTF-8.
std::optional<std::string> extract_claude_project_dir_name(std::filesystem::path const& memory_file);

struct ProjectIdentity {
    std::string identifier;
    std::string source;  // "git_remote", "persisted_uuid" or "generated_uuid"
};
void to_json(nlohmann::ordered_json& json, ProjectIdentity const& identity);

// The git origin's URL (normalised), else the identifier in .claude/project_id, else a new v4
// UUID written there. Fails only when that file cannot be made.
Result<ProjectIdentity> resolve_project_identity(std::filesystem::path const& project);

// host/owner/repo for the HTTPS, short SSH and ssh:// forms alike: the host lower-cased, the
// path as written, a ".git" suffix and trailing slashes dropped.
std::string normalize_git_remote(std::string_view url);

}  // namespace tavro::memory
