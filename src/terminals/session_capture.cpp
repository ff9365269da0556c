/*
 * Connects Codex session ids with their rollout files in both directions: from an id by walking
 * the sessions folder, and from a running process by reading the links to its open files. Both
 * ways cut the stem out of the file name and take the UUID at its end. The walk accepts a fitting
 * name in any subfolder, while the process way also wants the dated folders and the timestamp to
 * agree. The filesystem calls report through error codes, so a disk error leads to fewer results
 * or none.
 */
#include "terminals/session_capture.hpp"

#include <algorithm>
#include <system_error>

#include "core/app_paths.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace tavro::terminals {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kRolloutSuffix = ".jsonl";
constexpr std::size_t kRolloutTimestampLength = 19;  // YYYY-MM-DDTHH-MM-SS

// The stem of a rollout file name, or none for any other name.
std::optional<std::string_view> rollout_stem(std::string_view name) {
    // Names shorter than prefix and suffix together are refused first, so the length given to
    // substr cannot wrap. "rollout-.jsonl" passes with an empty stem.
    if (name.size() < kRolloutPrefix.size() + kRolloutSuffix.size() || !name.starts_with(kRolloutPrefix) ||
        !name.ends_with(kRolloutSuffix)) {
        return std::nullopt;
    }
    return name.substr(kRolloutPrefix.size(), name.size() - kRolloutPrefix.size() - kRolloutSuffix.size());
}

// True for empty text as well, so a caller has to pass a slice whose length it knows.
bool rollout_digits(std::string_view text) {
    for (char const c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Checks the shape and not the values: a month of 13 passes. The size test comes first because the
// positions below are read without a further check.
bool rollout_timestamp(std::string_view stem) {
    if (stem.size() < kRolloutTimestampLength) return false;
    for (std::size_t const at : {4, 7, 13, 16}) {
        if (stem[at] != '-') return false;
    }
    return stem[10] == 'T' && rollout_digits(stem.substr(0, 4)) && rollout_digits(stem.substr(5, 2)) &&
           rollout_digits(stem.substr(8, 2)) && rollout_digits(stem.substr(11, 2)) &&
           rollout_digits(stem.substr(14, 2)) && rollout_digits(stem.substr(17, 2));
}

}  // namespace

std::optional<fs::path> codex_sessions_root() {
    auto home = user_home_dir();
    if (!home) return std::nullopt;
    return *home / ".codex" / "sessions";
}

// A written UUID holds four hyphens itself, so the tails behind the last four hyphens are too
// short to match. In "2025-01-02T03-04-05-{uuid}" the fifth hyphen from the right fits, and the
// position returned is 19.
std::optional<std::pair<std::size_t, std::string>> rollout_stem_session_uuid(std::string_view stem) {
    // Position 0 has to end the loop on its own: at - 1 would wrap around and the search would
    // begin again at the right end.
    for (std::size_t at = stem.rfind('-'); at != std::string_view::npos;
         at = at == 0 ? stem.npos : stem.rfind('-', at - 1)) {
        if (auto id = canonical_uuid(stem.substr(at + 1))) return std::pair{at, std::move(*id)};
    }
    return std::nullopt;
}

// The id in a file name is brought to normal form and compared as text, so `session_id` must be in
// that form already.
void collect_codex_rollouts(fs::path const& folder, std::string_view session_id, std::vector<fs::path>& out) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder that is missing or cannot be read adds nothing; what `out` holds already stays.
    if (error) return;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return;
        // Asks about the entry itself and not a link's target. A link to a folder is therefore not
        // entered and cannot send the recursion round in a circle.
        auto const status = entries->symlink_status(error);
        if (error) continue;
        fs::path const& path = entries->path();
        if (fs::is_directory(status)) {
            collect_codex_rollouts(path, session_id, out);
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        std::string const name = path.filename().string();
        if (!unicode::is_valid_utf8(name)) continue;
        auto const stem = rollout_stem(name);
        if (!stem) continue;
        auto const found = rollout_stem_session_uuid(*stem);
        if (found && found->second == session_id) out.push_back(path);
    }
}

std::vector<fs::path> codex_transcripts_for_session(fs::path const& sessions_root, std::string_view session_id) {
    std::vector<fs::path> out;
    auto const id = canonical_uuid(session_id);
    if (!id) return out;
    collect_codex_rollouts(sessions_root, *id, out);
    return out;
}

std::optional<std::string> codex_session_id_from_rollout_path(std::string_view path) {
    std::string text(path);
    std::ranges::replace(text, '\\', '/');
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= text.size();) {
        // Empty parts are dropped, so a leading or doubled slash changes nothing. At the last part
        // `end` is the text's size, and start = end + 1 then ends the loop.
        std::size_t const end = std::min(text.find('/', start), text.size());
        if (end > start) parts.emplace_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    auto const sessions = std::ranges::find(parts, std::string_view("sessions"));
    // Counts the parts from the first "sessions" on: the folder itself, year, month, day and file
    // name make 5. This also bounds the indexes 1 to 4 used below.
    if (sessions == parts.end() || parts.end() - sessions != 5) return std::nullopt;
    std::string_view const year = sessions[1];
    std::string_view const month = sessions[2];
    std::string_view const day = sessions[3];
    auto const stem = rollout_stem(sessions[4]);
    if (!stem) return std::nullopt;
    auto found = rollout_stem_session_uuid(*stem);
    // The hyphen before the id must sit directly behind the 19 characters of the timestamp; an id
    // further along in the name is refused.
    if (!found || found->first != kRolloutTimestampLength || !rollout_timestamp(*stem)) return std::nullopt;
    if (year != stem->substr(0, 4) || month != stem->substr(5, 2) || day != stem->substr(8, 2)) return std::nullopt;
    return std::move(found->second);
}

// Each entry of the fd folder is a symbolic link to an open file, so reading the link gives the
// path without opening the file. A descriptor closed during the listing is skipped.
std::optional<std::string> discover_codex_session_id(int pid, fs::path const& proc_root) {
    std::error_code error;
    fs::directory_iterator entries(proc_root / std::to_string(pid) / "fd", error);
    if (error) return std::nullopt;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return std::nullopt;
        auto const target = fs::read_symlink(entries->path(), error);
        if (error) continue;
        if (auto id = codex_session_id_from_rollout_path(unicode::to_valid_utf8(target.string()))) return id;
    }
    return std::nullopt;
}

}  // namespace tavro::terminals
