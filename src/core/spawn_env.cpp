/*
 * Prepares the environment and search path of child processes and finds the program to run. One
 * process-wide cell holds the embedded PATH: store_embedded_path() fills it and embedded_path()
 * copies it out under the same lock. child_search_path() and the one-argument
 * resolve_command_in_embedded_path() work on such a copy, so called before the store they behave
 * as if there were no embedded PATH. The functions that are given their path as an argument do not
 * touch the cell.
 */
#include "core/spawn_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/process.hpp"
#include "core/unicode.hpp"

namespace tavro {

namespace {

std::mutex& embedded_path_lock() {
    // A function-local static is built on first use, so the lock and the cell also work when
    // called during static initialisation.
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& embedded_path_cell() {
    static std::optional<std::string> cell;
    return cell;
}

}  // namespace

void sanitize_spawn_env(Environment& environment) {
    for (auto const name : kHostLeftoverVariables)
        environment.unset(name);
}

SpawnOptions& sanitize_spawn_env(SpawnOptions& options) {
    sanitize_spawn_env(options.environment);
    return options;
}

std::string extend_path_with_common_bins_for_home(std::string_view value, std::string_view separator,
                                                  std::optional<std::string_view> home) {
    bool const has_home = home.has_value() && !home->empty();
    std::vector<std::string> result;
    std::string prefix;
    if (has_home) {
        prefix = std::string(*home) + "/.tavro/cli-tools/bin";
        result.push_back(prefix);
    }
    std::string_view rest = value;
    while (true) {
        // An empty separator would be found at 0 and remove nothing, looping for ever. It
        // therefore makes `value` a single piece.
        auto const cut = separator.empty() ? std::string_view::npos : rest.find(separator);
        auto const piece = rest.substr(0, cut);
        // The prefix already stands first, so a copy of it inside `value` is dropped.
        if (!piece.empty() && !(has_home && piece == prefix)) result.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + separator.size());
    }
    // `seen` filters only the candidates added below, which is why repeats within `value` survive.
    // With home "/h" and value "/bin::/x" the result is /h/.tavro/cli-tools/bin, /bin, /x,
    // /h/.claude/bin, /h/.local/bin, /usr/local/bin, /usr/bin, /usr/sbin, /sbin.
    std::unordered_set<std::string> seen(result.begin(), result.end());
    std::vector<std::string> candidates;
    if (has_home) {
        candidates.push_back(std::string(*home) + "/.claude/bin");
        candidates.push_back(std::string(*home) + "/.local/bin");
    }
    for (char const* common : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        candidates.emplace_back(common);
    for (auto& candidate : candidates) {
        if (seen.insert(candidate).second) result.push_back(std::move(candidate));
    }
    std::string joined;
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (i > 0) joined += separator;
        joined += result[i];
    }
    return joined;
}

std::string extend_path_with_common_bins(std::string_view value, std::string_view separator) {
    // A HOME that is not valid text counts as unset.
    char const* home = std::getenv("HOME");
    bool const usable = home != nullptr && unicode::is_valid_utf8(home);
    return extend_path_with_common_bins_for_home(value, separator,
                                                 usable ? std::optional<std::string_view>(home) : std::nullopt);
}

std::string embedded_path() {
    std::lock_guard guard(embedded_path_lock());
    auto const& cell = embedded_path_cell();
    return cell.value_or(std::string());
}

bool store_embedded_path(std::string value) {
    std::lock_guard guard(embedded_path_lock());
    auto& cell = embedded_path_cell();
    // A stored empty text also counts as a value and blocks later stores.
    if (cell.has_value()) return false;
    cell = std::move(value);
    return true;
}

#ifdef TAVRO_TEST_BUILD
void reset_embedded_path_for_testing() {
    std::lock_guard guard(embedded_path_lock());
    embedded_path_cell().reset();
}
#endif

std::optional<std::string> child_search_path(std::optional<std::string_view> inherited) {
    auto embedded = embedded_path();
    if (embedded.empty()) {
        if (!inherited) return std::nullopt;
        return std::string(*inherited);
    }
    // Joining an empty `inherited` would leave a trailing ":", which a PATH lookup reads as the
    // current folder.
    if (inherited && !inherited->empty() && unicode::is_valid_utf8(*inherited))
        return embedded + ":" + std::string(*inherited);
    return embedded;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // The "<=" lets a last empty piece be tried. For "/bin:" the second round starts at 5, the
    // size, and looks for "./name"; an empty `search_path` likewise counts as one empty piece.
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        auto const folder = search_path.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + std::string(name);
        struct stat info{};
        // The regular-file test is needed because a folder usually passes X_OK too. stat() follows
        // symbolic links, so a link to a program is accepted.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            std::error_code no_cwd;
            auto absolute = std::filesystem::absolute(candidate, no_cwd);
            // A relative folder needs the current directory. If that cannot be read, the search
            // ends here instead of moving to the next folder.
            if (no_cwd) return std::nullopt;
            return absolute;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string resolve_command_in_embedded_path(std::string_view command, std::string_view embedded_path) {
    if (command.find('/') != std::string_view::npos) return std::string(command);
    while (!embedded_path.empty()) {
        auto const colon = embedded_path.find(':');
        auto const entry = embedded_path.substr(0, colon);
        auto const joined = std::filesystem::path(entry) / command;
        std::error_code error;
        // Existence is the only test here, unlike in find_program_on_path(). With the error_code
        // overload an entry that cannot be examined does not throw; it counts as missing and the
        // next one is tried.
        if (std::filesystem::exists(joined, error)) return unicode::to_valid_utf8(joined.string());
        if (colon == std::string_view::npos) break;
        embedded_path.remove_prefix(colon + 1);
    }
    return std::string(command);
}

std::string resolve_command_in_embedded_path(std::string_view command) {
    // The temporary string lives until the call returns, so the view passed on stays valid.
    return resolve_command_in_embedded_path(command, embedded_path());
}

}  // namespace tavro
