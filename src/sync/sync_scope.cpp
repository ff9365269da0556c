#include "sync/sync_scope.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tavro::sync {

namespace {

std::string part(std::string_view value) { return fmt::format("{}:{}", value.size(), value); }

}  // namespace

std::string history_sync_scope(HistorySyncConfig const& config) {
    return fmt::format("v2|{}|{}|{}|{}", part(config.profile_id), part(config.project_id), part(config.branch_id),
                       part(config.database_name));
}

std::optional<std::string> scope_profile_id(std::string_view scope) {
    if (!scope.starts_with("v2|")) return std::nullopt;
    scope.remove_prefix(3);
    auto const colon = scope.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::size_t length = 0;
    std::string const digits(scope.substr(0, colon));
    auto const [end, error] = std::from_chars(digits.c_str(), digits.c_str() + digits.size(), length);
    if (error != std::errc{} || end != digits.c_str() + digits.size()) return std::nullopt;
    scope.remove_prefix(colon + 1);
    if (scope.size() < length + 1 || scope[length] != '|') return std::nullopt;
    return std::string(scope.substr(0, length));
}

}  // namespace tavro::sync
