#pragma once
// The one-off move of the notes already on disk: every note of every project's "memory" folder
// (one level below the projects root, nothing deeper) goes into the hosted table as the
// interceptor would move it, then the index of each project that gained a row is rendered again.
// No failure counting, quarantine or event here: a note that fails stays for the next run.
// Links are never followed: a project entry or memory folder that is a link is passed over.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "memory/tavro_db.hpp"

namespace tavro::memory {

// "claude_memory_start requires non-empty projectId, branchId, and databaseName (...)" unless all
// three are given.
Result<TavroDbConfig> build_config(std::string project_id, std::string branch_id, std::string database);

struct MigrationReport {
    std::uint64_t persisted = 0;
    std::uint64_t failures = 0;
    std::uint64_t rendered = 0;
    std::uint64_t render_failures = 0;
    bool operator==(MigrationReport const&) const = default;
};
void to_json(nlohmann::ordered_json& json, MigrationReport const& report);

// The notes the migration would take under `root`, in listing order: memory folders of the root's
// entries, neither a link, and the files in them that should_intercept_path takes.
std::vector<std::filesystem::path> list_existing_notes(std::filesystem::path const& root);

// A note the migration passes over and leaves on disk (another profile's, say).
using NoteLeftAlone = std::function<bool(std::filesystem::path const&)>;

// Moves the notes under `root` with `client` and renders the touched projects. Fails only when the
// root cannot be listed ("failed to read claude projects root: {}"); a missing root is four zeros.
// A note the interceptor is processing at the same moment is waited for and then read again.
boost::asio::awaitable<Result<MigrationReport>> migrate_existing_notes(TavroDbSqlClient& client, TavroDbConfig config,
                                                                       std::filesystem::path root,
                                                                       NoteLeftAlone left_alone = {});

}  // namespace tavro::memory
