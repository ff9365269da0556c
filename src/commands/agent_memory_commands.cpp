// Agent memory and coding-agent setup: the commands of this subsystem.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/run_blocking.hpp"
#include "core/timeout.hpp"
#include "core/unicode.hpp"
#include "memory/claude_projects.hpp"
#include "memory/memory_index.hpp"
#include "memory/memory_migration.hpp"
#include "memory/note_interceptor.hpp"
#include "memory/tavro_db.hpp"

namespace tavro::commands {

namespace {

namespace fs = std::filesystem;
using memory::MemoryInterceptor;
using memory::TavroDbConfig;
using memory::TavroDbSqlClient;

constexpr std::chrono::seconds kStartLimit{10};

nlohmann::ordered_json memory_status(bool running, std::optional<fs::path> const& root) {
    return nlohmann::ordered_json{
        {"running", running},
        {"watching_root", root ? nlohmann::ordered_json(unicode::to_valid_utf8(root->string())) : nullptr}};
}

// The key is read from the keyring: off the run-time.
boost::asio::awaitable<Result<TavroDbSqlClient>> sql_client_for(AppHandle& app, std::string profile_id) {
    auto building =
        run_blocking(app.runtime(), [&app, profile_id] { return memory::build_sql_client(app, profile_id); });
    co_return co_await std::move(building);
}

Result<bool> session_exists(std::string const& project_cwd, std::string const& session_id) {
    auto root = TRY(memory::claude_projects_root());
    return memory::session_transcript_exists(root, project_cwd, session_id);
}

Result<nlohmann::ordered_json> get_project_identity(std::string const& project_cwd) {
    auto identity = TRY(memory::resolve_project_identity(project_cwd));
    return nlohmann::ordered_json(identity);
}

nlohmann::ordered_json status(State<MemoryInterceptor> interceptor) {
    bool const running = interceptor->is_watcher_running();
    std::optional<fs::path> root;
    if (running) {
        if (auto found = memory::claude_projects_root()) root = std::move(*found);
    }
    return memory_status(running, root);
}

boost::asio::awaitable<Result<nlohmann::json>> run_sql(AppHandle& app, std::string profile_id, std::string project_id,
                                                       std::optional<std::string> branch_id,
                                                       std::optional<std::string> database_name, std::string query,
                                                       bool read_only) {
    if (project_id.empty())
        co_return fail(ErrorKind::InvalidInput, "claude_memory_run_sql requires a non-empty projectId");
    if (query.empty()) co_return fail(ErrorKind::InvalidInput, "claude_memory_run_sql requires a non-empty query");
    auto building = sql_client_for(app, profile_id);
    auto client_outcome = co_await std::move(building);
    auto client = CO_TRY(std::move(client_outcome));
    TavroDbConfig config{std::move(project_id), branch_id.value_or(""), database_name.value_or("")};
    auto running = client.run_sql(std::move(config), std::move(query), read_only);
    auto result_outcome = co_await std::move(running);
    auto result = CO_TRY(std::move(result_outcome));
    co_return nlohmann::json(result);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> recall_preference(AppHandle& app, std::string profile_id,
                                                                         std::string project_cwd,
                                                                         std::string project_id, std::string branch_id,
                                                                         std::string database_name,
                                                                         std::string pref_key) {
    std::string const key = unicode::trim(pref_key);
    if (key.empty())
        co_return fail(ErrorKind::InvalidInput, "claude_memory_recall_preference requires non-empty prefKey");
    if (unicode::trim(project_cwd).empty()) {
        co_return fail(ErrorKind::InvalidInput, "claude_memory_recall_preference requires non-empty projectCwd");
    }
    auto config = CO_TRY(memory::build_config(std::move(project_id), std::move(branch_id), std::move(database_name)));
    std::string const project = memory::encode_project_dir(project_cwd);
    auto building = sql_client_for(app, profile_id);
    auto client_outcome = co_await std::move(building);
    auto client = CO_TRY(std::move(client_outcome));
    auto recalling = memory::recall_preference_from_db(client, std::move(config), project, key);
    auto recalled_outcome = co_await std::move(recalling);
    auto recalled = CO_TRY(std::move(recalled_outcome));
    if (!recalled) co_return nlohmann::ordered_json(nullptr);
    co_return nlohmann::ordered_json(*recalled);
}

boost::asio::awaitable<Result<std::string>> render_memory_md(AppHandle& app, std::string profile_id,
                                                             std::string project_cwd, std::string project_id,
                                                             std::string branch_id, std::string database_name) {
    auto config = CO_TRY(memory::build_config(std::move(project_id), std::move(branch_id), std::move(database_name)));
    auto root = CO_TRY(memory::claude_projects_root());
    fs::path const project_dir = root / memory::encode_project_dir(project_cwd);
    auto building = sql_client_for(app, profile_id);
    auto client_outcome = co_await std::move(building);
    auto client = CO_TRY(std::move(client_outcome));
    auto rendering = memory::render_memory_md_from_db(client, std::move(config), project_dir);
    auto index_outcome = co_await std::move(rendering);
    auto index = CO_TRY(std::move(index_outcome));
    co_return unicode::to_valid_utf8(index.string());
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> migrate_existing(AppHandle& app, std::string profile_id,
                                                                        std::string project_id, std::string branch_id,
                                                                        std::string database_name) {
    auto config = CO_TRY(memory::build_config(std::move(project_id), std::move(branch_id), std::move(database_name)));
    auto building = sql_client_for(app, profile_id);
    auto client_outcome = co_await std::move(building);
    auto client = CO_TRY(std::move(client_outcome));
    auto root = CO_TRY(memory::claude_projects_root());
    auto left_alone = [&app, profile_id](fs::path const& note) {
        return memory::note_left_for_other_profile(app, profile_id, note);
    };
    auto migrating = memory::migrate_existing_notes(client, std::move(config), std::move(root), left_alone);
    auto report_outcome = co_await std::move(migrating);
    auto report = CO_TRY(std::move(report_outcome));
    co_return nlohmann::ordered_json(report);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> stop(AppHandle& app, State<MemoryInterceptor> interceptor) {
    MemoryInterceptor* slot = &interceptor.get();
    auto stopping = run_blocking(app.runtime(), [slot]() -> Result<Result<void>> { return slot->stop_watcher(); });
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
        co_return fail(ErrorKind::Internal,
                       fmt::format("Claude memory interceptor stop task panicked: {}", stopped.error().message));
    }
    CO_TRY(std::move(*stopped));
    co_return memory_status(false, std::nullopt);
}

// A start past the limit is answered as timed out while its job runs on: it may still leave the
// interceptor running, which the page's next start or stop settles.
boost::asio::awaitable<Result<nlohmann::ordered_json>> start(AppHandle& app, State<MemoryInterceptor> interceptor,
                                                             std::string profile_id, std::string project_id,
                                                             std::string branch_id, std::string database_name) {
    auto config = CO_TRY(memory::build_config(std::move(project_id), std::move(branch_id), std::move(database_name)));
    MemoryInterceptor* slot = &interceptor.get();
    AppHandle* handle = &app;
    auto starting = run_blocking(app.runtime(), [slot, handle, profile_id, config]() -> Result<Result<fs::path>> {
        return slot->start_watcher(*handle, profile_id, config);
    });
    auto limited = race_timer_detached(std::move(starting), std::chrono::milliseconds(kStartLimit));
    auto started = co_await std::move(limited);
    if (!started) {
        if (started.error().kind == ErrorKind::Timeout) {
            co_return fail(ErrorKind::Timeout,
                           fmt::format("Claude memory interceptor start timed out after {}s — check that "
                                       "~/.claude/projects is reachable and that you are logged in to TavroDB",
                                       kStartLimit.count()));
        }
        co_return fail(ErrorKind::Internal,
                       fmt::format("Claude memory interceptor start task panicked: {}", started.error().message));
    }
    auto root = CO_TRY(std::move(*started));
    co_return memory_status(true, root);
}

}  // namespace

void register_agent_memory_commands(CommandRegistrar& reg) {
    reg.direct("claude_session_exists", &session_exists, "project_cwd session_id");
    reg.direct("claude_memory_get_project_identity", &get_project_identity, "project_cwd");
    reg.direct("claude_memory_status", &status, "interceptor");
    reg.async("claude_memory_run_sql", &run_sql, "profile_id project_id branch_id database_name query read_only");
    reg.async("claude_memory_recall_preference", &recall_preference,
              "profile_id project_cwd project_id branch_id database_name pref_key");
    reg.async("claude_memory_render_memory_md", &render_memory_md,
              "profile_id project_cwd project_id branch_id database_name");
    reg.async("claude_memory_migrate_existing", &migrate_existing, "profile_id project_id branch_id database_name");
    reg.async("claude_memory_stop", &stop, "interceptor");
    reg.async("claude_memory_start", &start, "interceptor profile_id project_id branch_id database_name");
}

}  // namespace tavro::commands
