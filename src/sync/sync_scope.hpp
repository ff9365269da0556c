#pragma once
// The target of a sync run or remote wipe, and the scope key that names its cursors, back-fill
// flags and cached connection string. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sync {

struct HistorySyncConfig {
    std::string profile_id;
    std::string project_id;
    std::string branch_id;
    std::string database_name;
    std::vector<std::string> excluded_conversation_ids;
};

// "v2|{n}:{profile}|{n}:{project}|{n}:{branch}|{n}:{database}", each n the value's length in UTF-8
// bytes: unambiguous whatever the values hold.
std::string history_sync_scope(HistorySyncConfig const& config);

// The profile id a scope key begins with, read back from its first length-prefixed part; nothing
// for a key of another form.
std::optional<std::string> scope_profile_id(std::string_view scope);

}  // namespace tavro::sync
