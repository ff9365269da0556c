#pragma once
// Finding a Codex terminal's session id: Codex picks it itself and writes the session to a
// "rollout" file under ~/.codex/sessions/YYYY/MM/DD/, which the running process holds open. The
// session files are read, never written.
//
// Threads: none kept; every function reads the disk afresh.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::terminals {

// ~/.codex/sessions; none without a home folder.
std::optional<std::filesystem::path> codex_sessions_root();

// For the part of a rollout name between "rollout-" and ".jsonl": the hyphen before the session
// id (the right-most hyphen whose suffix is a UUID) and the id in its normal form.
std::optional<std::pair<std::size_t, std::string>> rollout_stem_session_uuid(std::string_view stem);

// Appends every rollout file of `session_id` (normal form) found below `folder`, at any depth,
// in listing order. Symbolic links are neither followed nor matched.
void collect_codex_rollouts(std::filesystem::path const& folder, std::string_view session_id,
                            std::vector<std::filesystem::path>& out);
// Empty when `session_id` is not a UUID (the disk is not touched then).
std::vector<std::filesystem::path> codex_transcripts_for_session(std::filesystem::path const& sessions_root,
                                                                 std::string_view session_id);

// The id of .../sessions/YYYY/MM/DD/rollout-YYYY-MM-DDTHH-MM-SS-{uuid}.jsonl, with the dated
// folders equal to the name's date.
std::optional<std::string> codex_session_id_from_rollout_path(std::string_view path);

// The first rollout file among the open files of process `pid` (`proc_root`/{pid}/fd).
std::optional<std::string> discover_codex_session_id(int pid, std::filesystem::path const& proc_root = "/proc");

}  // namespace tavro::terminals
