#include "memory/memory_migration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "memory/memory_index.hpp"
#include "memory/note_interceptor.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

log::Logger& migration_log() {
    static auto& logger = log::get("memory");
    return logger;
}

// A note rewritten while it was uploaded is uploaded again, a few times at most.
constexpr int kChangedAttempts = 3;

bool is_real_folder(fs::path const& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string migration_shown(fs::path const& path) { return unicode::to_valid_utf8(path.string()); }

}  // namespace

Result<TavroDbConfig> build_config(std::string project_id, std::string branch_id, std::string database) {
    if (project_id.empty() || branch_id.empty() || database.empty()) {
        return fail(ErrorKind::InvalidInput,
                    "claude_memory_start requires non-empty projectId, branchId, and databaseName (the frontend's "
                    "ensureClaudeMemoryProvisioned helper should have populated these)");
    }
    return TavroDbConfig{std::move(project_id), std::move(branch_id), std::move(database)};
}

void to_json(nlohmann::ordered_json& json, MigrationReport const& report) {
    json = nlohmann::ordered_json{{"persisted", report.persisted},
                                  {"failures", report.failures},
                                  {"rendered", report.rendered},
                                  {"render_failures", report.render_failures}};
}

std::vector<fs::path> list_existing_notes(fs::path const& root) {
    std::vector<fs::path> notes;
    std::error_code error;
    for (fs::directory_iterator projects(root, error), end; !error && projects != end; projects.increment(error)) {
        fs::path const memory = projects->path() / "memory";
        if (!is_real_folder(projects->path()) || !is_real_folder(memory)) continue;
        std::error_code listing;
        for (fs::directory_iterator files(memory, listing); !listing && files != end; files.increment(listing)) {
            if (should_intercept_path(files->path())) notes.push_back(files->path());
        }
    }
    return notes;
}

boost::asio::awaitable<Result<MigrationReport>> migrate_existing_notes(TavroDbSqlClient& client, TavroDbConfig config,
                                                                       fs::path root, NoteLeftAlone left_alone) {
    MigrationReport report;
    std::error_code error;
    if (!fs::exists(root, error)) co_return report;
    fs::directory_iterator probe(root, error);
    if (error) co_return fail(ErrorKind::Io, fmt::format("failed to read claude projects root: {}", error.message()));
    std::set<fs::path> touched;  // fs::path orders component by component
    for (auto const& note : list_existing_notes(root)) {
        if (left_alone && left_alone(note)) {
            migration_log().info("[ClaudeMemory] sync left {} on disk for another profile", migration_shown(note));
            continue;
        }
        for (int attempt = 1;; ++attempt) {
            auto processing = process_memory_file(client, config, note);
            auto processed = co_await std::move(processing);
            if (!processed) {
                ++report.failures;
                migration_log().warn("[ClaudeMemory] sync failed for {}: {}", migration_shown(note),
                                     processed.error().message);
                break;
            }
            if (processed->kind == ProcessOutcome::Kind::Persisted) {
                ++report.persisted;
                touched.insert(note.parent_path().parent_path());
                break;
            }
            if (processed->kind == ProcessOutcome::Kind::Skipped) break;
            if (attempt == kChangedAttempts) {
                ++report.failures;
                migration_log().warn("[ClaudeMemory] sync failed for {}: it kept changing while it was uploaded",
                                     migration_shown(note));
                break;
            }
        }
    }
    for (auto const& project : touched) {
        auto rendering = render_memory_md_from_db(client, config, project);
        auto rendered = co_await std::move(rendering);
        if (rendered) {
            ++report.rendered;
            migration_log().info("[ClaudeMemory] sync refreshed {}", migration_shown(*rendered));
        } else {
            ++report.render_failures;
            migration_log().warn("[ClaudeMemory] sync could not refresh MEMORY.md for {}: {}", migration_shown(project),
                                 rendered.error().message);
        }
    }
    migration_log().info("[ClaudeMemory] sync finished: persisted={} failures={} rendered={} render_failures={}",
                         report.persisted, report.failures, report.rendered, report.render_failures);
    co_return report;
}

}  // namespace tavro::memory
