#include "core/spawn_env.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/process.hpp"
#include "core/unicode.hpp"

namespace tavro {

namespace {

std::mutex& embedded_path_lock() {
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
        auto const cut = separator.empty() ? std::string_view::npos : rest.find(separator);
        auto const piece = rest.substr(0, cut);
        if (!piece.empty() && !(has_home && piece == prefix)) result.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + separator.size());
    }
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

}  // namespace tavro
