#pragma once
// A project's MEMORY.md, the index Claude Code reads at the start of a session: once the notes
// live in the hosted table, the list of what exists (key, description, original file) is written
// here between two marker lines, grouped by type. Text outside the markers is the user's and
// stays byte for byte. The bodies are never written.
//
// Threads: renders of one memory folder are serialised by an in-process lock per folder (the
// watcher, the migration and the command may render the same project at once, and they share the
// temporary file name); different folders render in parallel. File work is blocking, on the
// calling thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "memory/tavro_db.hpp"

namespace tavro::memory {

inline constexpr std::string_view kBeginMarker = "<!-- BEGIN AUTO-INDEX -->";
inline constexpr std::string_view kEndMarker = "<!-- END AUTO-INDEX -->";
inline constexpr std::size_t kIndexEntryLimit = 50;
inline constexpr std::uintmax_t kIndexSizeBudget = 20'000;
// A MEMORY.md larger than this is not read (and so not rewritten).
inline constexpr std::uintmax_t kIndexReadLimit = 16U << 20;
// A rendered key, heading, description or file name longer than this is cut (with "…").
inline constexpr std::size_t kIndexCellLimit = 1000;

// The block's body from the select-all rows (newest first): the introductory line, then at most
// 50 entries grouped by type, then a "+N more" line. Every cell is made safe for the block: valid
// UTF-8, cut at kIndexCellLimit bytes, lone CRs as blanks, and neither marker text left whole.
std::string render_preferences_as_markdown(std::vector<std::vector<nlohmann::json>> const& rows);

// Writes the block into project_dir/memory/MEMORY.md (fresh, spliced between the markers, or
// appended after the old text) through MEMORY.md.tmp and a rename; folder 0700, file 0600.
// Returns the path of MEMORY.md. A MEMORY.md that is not UTF-8 is left alone: "MEMORY.md is not
// UTF-8 text; left unchanged".
Result<std::filesystem::path> write_rendered_memory_md(std::filesystem::path const& project_dir, std::string_view body);

// Reads the project's entries (the folder's name is the project path) and writes the index.
boost::asio::awaitable<Result<std::filesystem::path>> render_memory_md_from_db(TavroDbSqlClient& client,
                                                                               TavroDbConfig config,
                                                                               std::filesystem::path project_dir);

// The text as a Markdown code span: a fence one backtick longer than the longest run inside,
// with blanks inside the fence when the text begins or ends with a backtick.
std::string markdown_inline_code(std::string_view text);

// "user_preference" gives "User Preference": split at "_", each piece's first character fully
// upper-cased ("ß" gives "SS"), pieces joined with blanks (empty pieces kept).
std::string titleize(std::string_view type);

// chmod; a failure is only logged (at debug level).
void restrict_permissions(std::filesystem::path const& path, unsigned mode);

}  // namespace tavro::memory
