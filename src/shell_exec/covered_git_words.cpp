/*
 * Parses three kinds of text without starting a process: a shell line into words, a ".git" file
 * into a folder, and git's index listing into gitlink paths. Text that can't be read exactly is
 * refused rather than guessed at, with an empty optional from the first two and an Error from the
 * index reader. IndexGitlinks carries a partial entry from one feed() to the next, so one object
 * serves one listing, and finish() comes after the last feed().
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "shell_exec/covered_git.hpp"

// The readers of a covered git run's outside bytes, apart from the runs themselves, for
// tests/fuzz/covered_git_words_fuzz.cpp.
namespace tavro::shell_exec {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::unexpected<Error> index_unreadable(std::string_view why) {
    return fail(ErrorKind::Io, fmt::format("Could not read git's filter drivers: {}", why));
}

}  // namespace

std::optional<std::vector<std::string>> plain_line_words(std::string_view line, std::optional<std::string_view> home) {
    // Shell syntax, expansions and globs: the shell would read the line otherwise.
    constexpr std::string_view kRefused = "$`;&|<>()*?[]{}";
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && is_blank(line[at]))
            ++at;
        // "#" counts only where a word starts, so "a#b" stays one word. A line of blanks or only a
        // comment gives an empty list, not none.
        if (at == line.size() || line[at] == '#') break;
        std::string word;
        if (line[at] == '~') {
            // min() turns "not found" into the line's end. "~/src" stops right after the "~" and
            // passes; "~bob" stops three bytes later and is refused.
            auto const end = std::min(line.size(), line.find_first_of(" \t/", at));
            if (end != at + 1 || !home) return std::nullopt;  // ~name, or no home to read
            // The home text isn't scanned below, so a blank or "$" in it stays part of the word.
            word = *home;
            at = end;
        }
        while (at < line.size() && !is_blank(line[at])) {
            char const c = line[at];
            auto const byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f || kRefused.find(c) != std::string_view::npos) return std::nullopt;
            // Quoted pieces join the word being built: a'b c'd gives "ab cd", and '' alone still
            // yields an empty word.
            if (c == '\'') {
                auto const close = line.find('\'', at + 1);
                if (close == std::string_view::npos) return std::nullopt;
                auto const inner = line.substr(at + 1, close - at - 1);
                if (std::any_of(inner.begin(), inner.end(), [](char q) {
                        auto const b = static_cast<unsigned char>(q);
                        return (b < 0x20 && q != '\t') || b == 0x7f;
                    }))
                    return std::nullopt;
                word.append(inner);
                at = close + 1;
            } else if (c == '"') {
                ++at;
                for (;;) {
                    if (at == line.size()) return std::nullopt;
                    char const q = line[at];
                    auto const b = static_cast<unsigned char>(q);
                    if (q == '"') break;
                    if (q == '$' || q == '`' || (b < 0x20 && q != '\t') || b == 0x7f) return std::nullopt;
                    // Before any other character the backslash stays in the word. For "\$" it is
                    // kept and the next turn refuses the "$".
                    if (q == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\')) {
                        word.push_back(line[at + 1]);
                        at += 2;
                        continue;
                    }
                    word.push_back(q);
                    ++at;
                }
                ++at;
            } else if (c == '\\') {
                if (at + 1 == line.size()) return std::nullopt;
                auto const next = static_cast<unsigned char>(line[at + 1]);
                // The shell drops a backslash followed by a newline instead of keeping the
                // character, so control bytes are refused here. An escaped "$" or "*" is literal
                // and skips the kRefused check.
                if (next < 0x20 || next == 0x7f) return std::nullopt;
                word.push_back(line[at + 1]);
                at += 2;
            } else {
                word.push_back(c);
                ++at;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<fs::path> gitdir_file_target(std::string_view text, fs::path const& folder) {
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    // Removes one line end, "\n" or "\r\n"; any further one is refused below.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return std::nullopt;
    fs::path target{std::string(text)};
    if (target.is_relative()) target = folder / target;
    return target;
}

Result<void> IndexGitlinks::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto const end = bytes.find('\0');
        auto const piece = bytes.substr(0, end);
        // Checked before appending, so m_partial stays within the limit even if no NUL ever
        // arrives.
        if (m_partial.size() + piece.size() > kMaxIndexEntryBytes)
            return index_unreadable("git's index listing holds an entry too long to read");
        m_partial.append(piece);
        if (end == std::string_view::npos) return {};
        // take() reads a view of m_partial, so the clear has to come after it.
        TRY(take(m_partial));
        m_partial.clear();
        bytes.remove_prefix(end + 1);
    }
    return {};
}

Result<std::vector<std::string>> IndexGitlinks::finish() {
    if (!m_partial.empty()) return index_unreadable("git's index listing ended inside an entry");
    // Moves the paths out, so a second call would not return them again.
    return std::move(m_paths);
}

Result<void> IndexGitlinks::take(std::string_view entry) {
    // "<mode> <object> <stage>\t<path>"
    auto const tab = entry.find('\t');
    auto const space = entry.find(' ');
    // The first tab ends the fixed fields, so a path may itself hold spaces or tabs. The first
    // space must come before that tab, or the mode can't be split off.
    if (tab == std::string_view::npos || space == std::string_view::npos || space > tab || tab + 1 == entry.size())
        return index_unreadable("git's index listing could not be read");
    if (entry.substr(0, space) != "160000") return {};
    // Tested after the mode, so ordinary files don't use up the limit. A gitlink in a merge
    // conflict is listed once per stage, and each of those entries counts.
    if (m_paths.size() >= kMaxNestedRepositories) {
        return index_unreadable(
            fmt::format("the index holds more than {} nested repositories", kMaxNestedRepositories));
    }
    m_paths.emplace_back(entry.substr(tab + 1));
    return {};
}

}  // namespace tavro::shell_exec
