#pragma once
// Where Claude Code keeps its per-project data: ~/.claude/projects/{encoded project folder}/,
// with one "{session id}.jsonl" transcript per session. Nothing here creates or writes a file.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro::memory {

// ~/.claude/projects, whether or not it exists; "Could not resolve home directory" without a
// home folder.
Result<std::filesystem::path> claude_projects_root();

// The folder name Claude Code uses for a project: the canonical path (as given when it cannot be
// resolved) with every character but ASCII letters and digits turned into "-", after dropping
// leading slashes and colons, behind one "-". "/home/ana/src/my_app.web" gives
// "-home-ana-src-my-app-web".
std::string encode_project_dir(std::filesystem::path const& project);

// projects_root / encode_project_dir(project) / "{session_id}.jsonl"
std::filesystem::path session_jsonl_path(std::filesystem::path const& projects_root,
                                         std::filesystem::path const& project, std::string_view session_id);

}  // namespace tavro::memory
