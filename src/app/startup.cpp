#include "app/startup.hpp"
#include "sandbox/browser_run.hpp"
#include "sandbox/launcher_location.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/embedded_runtime.hpp"
#include "agents/profile_session_cleanup.hpp"
#include "agents/provider_runtime_state.hpp"
#include "agents/provider_runtime_worker.hpp"
#include "app/build_info.hpp"
#include "app/link_urls.hpp"
#include "app/profile_removal_owners.hpp"
#include "auth/oauth.hpp"
#include "conversations/conversation_indexer.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/shutdown_guard.hpp"
#include "core/spawn_env.hpp"
#include "core/state_registry.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/legacy_credentials.hpp"
#include "database/active_profile.hpp"
#include "database/checkpoint.hpp"
#include "database/connection.hpp"
#include "database/history_sync_lock.hpp"
#include "erasure/pending_cleanups.hpp"
#include "gate/task_state_event.hpp"
#include "gate/tool_authorization.hpp"
#include "gateway/gateway_http.hpp"
#include "leases/lease_manager.hpp"
#include "maintenance/pre_install.hpp"
#include "market/polymarket_credentials.hpp"
#include "market/polymarket_websocket.hpp"
#include "mcp/http_commands.hpp"
#include "mcp/playwright_command.hpp"
#include "mcp/servers.hpp"
#include "meetings/capture_registry.hpp"
#include "meetings/meeting_lifecycle.hpp"
#include "meetings/sound_server_sources.hpp"
#include "memory/claude_projects.hpp"
#include "memory/note_interceptor.hpp"
#include "messaging/messaging_state.hpp"
#include "orchestrator/completion.hpp"
#include "orchestrator/eval_state.hpp"
#include "orchestrator/orchestrate.hpp"
#include "phone_bridge/bridge_commands.hpp"
#include "phone_bridge/chat_remote.hpp"
#include "profiles/active_sessions.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profiles.hpp"
#include "recording/capture_facility.hpp"
#include "recording/recording_state.hpp"
#include "recording/x11_capture.hpp"
#include "reports/support_reports.hpp"
#include "runs/run_engine.hpp"
#include "search/conversation_upkeep.hpp"
#include "skills/secret_broker.hpp"
#include "terminals/agent_descriptors.hpp"
#include "terminals/terminal_buffers.hpp"
#include "vault/passwords_session.hpp"
#include "workers/chat_model_worker.hpp"
#include "workers/tool_bridge.hpp"
#include "workers/tool_markup.hpp"

namespace tavro {

namespace {
auto& startup_log() {
    static auto& log = log::get("startup");
    return log;
}
// Repeats safely: only rows still without a profile are given to it.
boost::asio::awaitable<Result<void>> assign_gate_unowned_records(AppHandle& app, profiles::Profile const& profile) {
    auto gate = app.states().shared<gate::ToolAuthorizationState>();
    if (!gate) co_return fail(std::move(gate).error());
    auto assigning = run_blocking(app.runtime(), [state = std::move(*gate), profile_id = profile.id] {
        return state->assign_unowned_profile(profile_id);
    });
    auto assigned = co_await std::move(assigning);
    co_return assigned;
}

// Repeats safely: only descriptors still without a profile are given to it.
boost::asio::awaitable<Result<void>> assign_terminal_legacy_descriptors(AppHandle& app,
                                                                        profiles::Profile const& profile) {
    auto assigning = run_blocking(app.runtime(), [data_dir = app.paths().data_dir(), profile_id = profile.id] {
        return terminals::assign_legacy_agent_descriptors(data_dir, profile_id);
    });
    auto assigned = co_await std::move(assigning);
    co_return assigned;
}

}  // namespace

std::string database_failure_text(std::string_view error) {
    return fmt::format(
        "Tavro couldn't open its local database.\n\n{}\n\nAnother copy of Tavro may still be shutting "
        "down, or another program may be holding the database. Quit any other Tavro windows, wait a "
        "moment, and open Tavro again. Your data has not been changed.",
        error);
}

void handle_open_urls(nlohmann::json const& payload, EventEmitter& events, std::function<void()> const& focus_main) {
    auto const urls = read_url_list(payload);
    if (!urls) return;
    std::vector<std::string> shown;
    for (auto const& url : *urls)
        shown.push_back(log::redact_url(url.text));
    startup_log().info("[Deep Link] Received open URL event with {} URLs: [{}]", urls->size(), fmt::join(shown, ", "));
    for (std::size_t index = 0; index < urls->size(); ++index) {
        auto const& url = (*urls)[index];
        startup_log().debug("[Deep Link] Processing URL: {}", shown[index]);
        startup_log().debug("[Deep Link] - scheme: {}", url.scheme);
        startup_log().debug("[Deep Link] - path: {}", url.path);
        if (url.scheme != "tavro" || url.path != "/callback") {
            startup_log().debug("[Deep Link] No match - scheme: {}, path: {}", url.scheme, url.path);
            continue;
        }
        startup_log().info("[Deep Link] Match! Emitting oauth-callback event");
        if (auto sent = events.emit(kOAuthCallbackEvent, url.text); !sent) {
            startup_log().error("[Deep Link] Failed to emit oauth-callback event: {}", sent.error().message);
        } else {
            startup_log().info("[Deep Link] Successfully emitted oauth-callback event");
        }
        if (focus_main) {
            focus_main();
            startup_log().info("[Deep Link] Focused main window after OAuth callback");
        }
    }
}

void handle_menu_item(std::string_view id, EventEmitter& events) {
    if (id == kAboutMenuItem) (void)events.emit(kOpenAboutEvent, nullptr);
}

namespace {

// A coroutine of its own, not a capturing lambda: its frame holds copies, whatever becomes of the caller.
boost::asio::awaitable<Result<std::uint64_t>> unresolved_approvals_of(
    std::shared_ptr<gate::ToolAuthorizationState> gate_state, Runtime* runtime, std::string conversation_id) {
    auto reading = run_blocking(*runtime, [gate_state, conversation_id]() -> Result<std::uint64_t> {
        auto summary = TRY(gate_state->resolution_summary(conversation_id));
        return summary.unresolved;
    });
    auto count = co_await std::move(reading);
    co_return count;
}

// The orchestrator settles a task's approvals through the gate when the task completes.
class GateCompletion final : public orchestrator::CompletionGate {
public:
    explicit GateCompletion(std::shared_ptr<gate::ToolAuthorizationState> gate) : m_gate(std::move(gate)) {}
    Result<orchestrator::CompletionSettlement> settle_conversation_on_completion(
        std::string_view conversation_id) override {
        return gate::approval_gate::settle_conversation_on_completion(*m_gate, conversation_id);
    }
    void emit_task_execution_state(AppHandle& app, std::string_view conversation_id) override {
        gate::approval_gate::emit_task_execution_state(app.events(), *m_gate, conversation_id);
    }

private:
    std::shared_ptr<gate::ToolAuthorizationState> m_gate;
};

// The updater's pre-install stops the memory interceptor through this port, and its release
// starts it again.
class MemoryWatcherStop final : public maintenance::MemoryWatcherPort {
public:
    explicit MemoryWatcherStop(std::shared_ptr<memory::MemoryInterceptor> interceptor)
        : m_interceptor(std::move(interceptor)) {}
    Result<void> stop_watcher() override { return m_interceptor->stop_for_update(); }
    Result<void> restart_watcher(AppHandle& app) override {
        TRY(m_interceptor->resume_after_update(app));
        return {};
    }

private:
    std::shared_ptr<memory::MemoryInterceptor> m_interceptor;
};

// The memory interceptor leaves a note where only another profile's Claude Code runs; the
// terminals say which run where. Looked up at each use, so it works before the terminals exist.
class TerminalCodingAgents final : public memory::CodingAgentsPort {
public:
    explicit TerminalCodingAgents(StateRegistry& states) : m_states(states) {}
    std::vector<memory::RunningCodingAgent> running_coding_agents() const override {
        std::vector<memory::RunningCodingAgent> running;
        auto terminals = m_states.get<terminals::TerminalState>();
        if (!terminals) return running;
        auto buffers = (*terminals)->all_buffers();
        if (!buffers) return running;
        for (auto const& buffer : *buffers) {
            if (buffer.status != terminals::TerminalStatus::Running || !buffer.cwd) continue;
            if (buffer.cli_kind != terminals::TerminalCliKind::Claude) continue;
            running.push_back({buffer.profile_id, memory::encode_project_dir(*buffer.cwd)});
        }
        return running;
    }

private:
    StateRegistry& m_states;
};

}  // namespace

void export_browser_automation_command() {
    // Runs before any thread, earlier than the step that stores the children's PATH: the same PATH
    // is worked out here from the same discovery, so the line names the embedded node.
    char const* own = std::getenv("PATH");
    auto path = agents::embedded_path_value(agents::discover_embedded_runtime(),
                                            own == nullptr ? std::nullopt : std::optional<std::string>(own));
    if (!mcp::export_playwright_mcp_command(resource_dir(), path)) return;
    // The server's browser runs confined by the launcher's browser mode; without one the server
    // refuses to start, and the log says why.
    auto launcher = sandbox::launcher_executable();
    if (!launcher) {
        startup_log().warn("[MCP] browser automation cannot start: {}", launcher.error().message);
        return;
    }
    ::setenv(std::string(sandbox::kBrowserLauncherVariable).c_str(), launcher->c_str(), 1);
}

Result<void> register_memory_interceptor(StateRegistry& states) {
    auto interceptor = std::make_shared<memory::MemoryInterceptor>();
    TRY(states.put(interceptor));
    TRY(states.put(std::shared_ptr<memory::CodingAgentsPort>(std::make_shared<TerminalCodingAgents>(states))));
    return states.put(
        std::shared_ptr<maintenance::MemoryWatcherPort>(std::make_shared<MemoryWatcherStop>(interceptor)));
}

Result<void> register_startup_state(AppHandle& app) {
    auto& states = app.states();
    TRY(states.put(CredentialStoreState::with_system_keyring()));
    auto gateway = TRY(gateway_http::GatewayHttpState::create(app.runtime().executor()));
    TRY(states.put(std::move(gateway)));
    TRY(states.put(std::make_shared<database::WalCheckpointTask>()));
    TRY(states.put(std::make_shared<database::HistorySyncLock>()));
    TRY(states.put(std::make_shared<messaging::MessagingState>()));
    // Empty until a connect: no socket is opened at start-up.
    TRY(states.put(std::make_shared<polymarket::PolymarketWsState>()));
    // The vault session, also as the sign-in code's way to clear it.
    auto vault_session = std::make_shared<vault::PasswordsSessionState>(app.events());
    TRY(states.put(vault_session));
    TRY(states.put(std::static_pointer_cast<auth::VaultSessionClearing>(vault_session)));
    // Connects to nothing until a recording command asks the X server.
    TRY(states.put(
        std::make_shared<recording::CaptureService>(recording::CaptureService{recording::x11_capture_facility()})));
    // The recorder's slot, idle, before any command can ask for it.
    TRY(states.put(std::make_shared<recording::RecordingState>()));
    // Owners of account-wide state fill their slots as they are set up; the removal's slots look
    // their owners up when they run.
    auto owner_steps = std::make_shared<profiles::ProfileOwnerSteps>();
    fill_profile_removal_steps(*owner_steps);
    owner_steps->set(profiles::OwnerStep::GateUnownedRecords, &assign_gate_unowned_records);
    owner_steps->set(profiles::OwnerStep::SkillSecretBroker, [](AppHandle& handle, profiles::Profile const& profile) {
        return secret_broker::migrate_legacy_profile_state(handle, profile.id);
    });
    owner_steps->set(profiles::OwnerStep::PredictionMarket, [](AppHandle& handle, profiles::Profile const& profile) {
        return polymarket::migrate_legacy_profile_credentials_step(handle, profile.id);
    });
    owner_steps->set(profiles::OwnerStep::BridgeStop, [](AppHandle& handle, profiles::Profile const&) {
        return phone_bridge::stop_for_removed_owner(handle);
    });
    TRY(states.put(std::move(owner_steps)));
    TRY(register_search_indexes(states, app.paths().data_dir()));
    // The path only: the gate opens its file at its first operation.
    auto gate_state = gate::ToolAuthorizationState::for_data_dir(app.paths().data_dir());
    TRY(states.put(gate_state));
    TRY(states.put(std::shared_ptr<orchestrator::CompletionGate>(std::make_shared<GateCompletion>(gate_state))));
    // One table under two names: the worker's, and the tool-result store's view of pending calls.
    auto bridge = std::make_shared<chat_model_worker::ToolResultBridge>();
    TRY(states.put(bridge));
    TRY(states.put(std::static_pointer_cast<database::PendingToolCalls>(bridge)));
    // A page tool call keeps waiting while a person still has to answer one of its conversation's
    // approvals; the gate's file is read on the blocking pool.
    Runtime* runtime = &app.runtime();
    auto unresolved = [gate_state, runtime](std::string conversation_id) {
        return unresolved_approvals_of(gate_state, runtime, std::move(conversation_id));
    };
    TRY(chat_model_worker::register_worker_constructor(states, std::move(unresolved)));
    // Empty. This platform opens no capture source, so no start makes a slot; the test build's
    // override can name sound-server sources instead.
    TRY(states.put(std::make_shared<meetings::CaptureRegistry>(meetings::build_capture_sources())));
    TRY(states.put(std::make_shared<meetings::ManagedLifecycleController>()));
    // One client for the rating batches and the community priors, for the life of the process.
    std::shared_ptr<http::HttpClient> eval_client = TRY(http::HttpClient::create(app.runtime().executor()));
    TRY(states.put(std::make_shared<orchestrator::EvalState>(std::move(eval_client), app.runtime().executor())));
    // Down until an update install raises it.
    auto update_guard = std::make_shared<ShutdownGuard>();
    TRY(states.put(update_guard));
    TRY(states.put(std::make_shared<agents::ProviderRuntimeState>()));
    // The phone bridge's supervisor, its child slot and the updater's port; a stop the last run cut
    // short is settled here.
    TRY(phone_bridge::register_phone_bridge(states, app));
    // The relay of phone prompts to the page; it must be there before the page's first command.
    TRY(states.put(std::make_shared<phone_bridge::DadodChatRemote>()));
    TRY(agents::register_local_agent_worker(states));
    TRY(register_memory_interceptor(states));
    mcp::McpHost mcp_host;
    mcp_host.embedded_path = [] {
        auto path = embedded_path();
        return path.empty() ? std::nullopt : std::optional<std::string>(std::move(path));
    };
    mcp_host.sanitize_environment = [](Environment& environment) { sanitize_spawn_env(environment); };
    mcp_host.update_in_progress = [update_guard] { return update_guard->engaged(); };
    TRY(states.put(std::make_shared<mcp::McpState>(mcp::McpLimits{}, std::move(mcp_host))));
    TRY(states.put(std::make_shared<mcp::HttpMcpState>(app.runtime().executor())));
    // The active runs and one client for the sectioned runs' calls; a sub-task's text reaches its
    // dependants without the workers' tool-call markup.
    std::shared_ptr<http::HttpClient> orchestrator_client = TRY(http::HttpClient::create(app.runtime().executor()));
    TRY(states.put(std::make_shared<orchestrator::OrchestratorState>(
        std::move(orchestrator_client),
        [](std::string_view text) { return tool_markup::strip_tool_call_markup(text); })));
    TRY(states.put(std::make_shared<runs::RunEngineState>()));
    TRY(states.put(std::static_pointer_cast<orchestrator::ToolResultPurge>(bridge)));
    TRY(states.put(std::make_shared<terminals::TerminalState>(app.events(), app.paths().data_dir())));
    auto* terminal_owner_steps = TRY(states.get<profiles::ProfileOwnerSteps>());
    terminal_owner_steps->set(profiles::OwnerStep::TerminalDescriptors, &assign_terminal_legacy_descriptors);
    // The credential broker and lease manager; without a broker no lease is issued. Leases wait
    // from here until the start-up reaper has gone through the ledger, so none is reaped.
    std::shared_ptr<leases::PublisherCredentialBroker> broker;
    if (auto started = leases::PublisherCredentialBroker::start(app.runtime().executor()); started) {
        broker = std::move(*started);
    } else {
        startup_log().error("[credential-broker] Disabled: {}", started.error().message);
    }
    auto lease_manager = leases::CredentialLeaseManager::create(app.runtime().executor(), std::move(broker));
    lease_manager->set_startup_pending(true);
    auto* lease_owner_steps = TRY(states.get<profiles::ProfileOwnerSteps>());
    lease_owner_steps->set(profiles::OwnerStep::LeaseLedger,
                           [manager = lease_manager.get()](AppHandle& handle, profiles::Profile const& profile) {
                               return manager->assign_legacy_ledger_profile(handle, profile.id, profile.org_id);
                           });
    // profiles_list's activeSessions, without the profiles folder including this one.
    TRY(states.put(std::make_shared<profiles::ActiveSessionSource>(
        [manager = std::weak_ptr(lease_manager)]() -> profiles::ActiveSessionSource::Counts {
            auto const live = manager.lock();
            return live ? live->active_session_counts() : profiles::ActiveSessionSource::Counts{};
        })));
    // Renewal asks which agent sessions still run: an ended one's lease is revoked instead.
    lease_manager->set_live_session_source([](AppHandle& handle) { return agents::running_agent_session_ids(handle); });
    TRY(states.put(std::move(lease_manager)));
    return {};
}

Result<void> register_search_indexes(StateRegistry& states, std::filesystem::path const& data_dir) {
    auto indexer = std::make_shared<search::ConversationIndexStore>(data_dir);
    TRY(states.put(std::make_shared<conversations::ConversationServices>(
        conversations::ConversationServices{.indexer = std::move(indexer)})));
    auto* steps = TRY(states.get<profiles::ProfileOwnerSteps>());
    steps->set_index_cleanup(&search::delete_index_chunks_job);
    return {};
}

boost::asio::awaitable<void> run_main_view_load_started(AppHandle& app) {
    auto bridge = app.states().get<chat_model_worker::ToolResultBridge>();
    if (bridge) co_await chat_model_worker::drain_on_main_view_reload(**bridge);
    // Then the previous page's approvals, which nobody answers any more; the gate's file is read on
    // the blocking pool.
    auto gate_state = app.states().get<gate::ToolAuthorizationState>();
    if (!gate_state) co_return;
    auto gate_ptr = *gate_state;
    EventEmitter* events = &app.events();
    auto releasing = run_blocking(app.runtime(), [gate_ptr, events]() -> Result<void> {
        gate::approval_gate::release_approvals_after_main_view_reload(*events, *gate_ptr);
        return {};
    });
    (void)co_await std::move(releasing);
}

void handle_main_view_load_started(AppHandle& app) {
    boost::asio::co_spawn(app.runtime().executor(), run_main_view_load_started(app), boost::asio::detached);
}

Result<void> open_database(AppHandle& app) {
    auto path = TRY(database::get_db_path(app.paths().data_dir()));
    database::DbOpenOptions options;
    options.path = path;
    options.active_profile = database::active_profile_source(app.stores());
    auto pool = TRY(database::open_pool_with_retry(options));
    std::shared_ptr<database::DbPool> shared(std::move(pool));
    TRY(app.states().put(shared));
    // A profile switch cut off between its settings save and its database update is finished
    // before anything reads the profile list; a failure here must not keep the app from starting.
    if (auto finished = profiles::reconcile_active_profile(app, *shared, system_clock().now_seconds()); !finished) {
        startup_log().warn("[Profiles] Could not finish an interrupted profile switch: {}", finished.error().message);
    } else if (*finished) {
        startup_log().info("[Profiles] Finished a profile switch interrupted at the last run");
    }
    auto task = TRY(app.states().get<database::WalCheckpointTask>());
    task->start(app.runtime().executor(), app.runtime().blocking_executor(), *shared);
    return {};
}

namespace {

boost::asio::awaitable<void> start_run_engine_task(AppHandle& app) {
    auto engine = app.states().get<runs::RunEngineState>();
    if (!engine) co_return;
    auto starting = (*engine)->ensure_started(app);
    auto started = co_await std::move(starting);
    if (!started) startup_log().warn("[run-engine] Startup reconciliation deferred: {}", started.error().message);
}

}  // namespace

void start_recording_sweep(AppHandle& app) {
    if (auto recorder = app.states().get<recording::RecordingState>()) (*recorder)->start_orphan_sweep(app);
}

void start_run_engine(AppHandle& app) {
    boost::asio::co_spawn(app.runtime().executor(), start_run_engine_task(app), boost::asio::detached);
}

void start_phone_bridge(AppHandle& app) { phone_bridge::start_auto_start(app); }

void start_background_setup(AppHandle& app) {
    // What a deletion cut short left to clean: its rows, then index entries of records gone.
    boost::asio::co_spawn(app.runtime().executor(), erasure::work_off_pending_cleanups(app), boost::asio::detached);
    boost::asio::post(app.runtime().blocking_executor(), [&app] {
        if (auto moved = credential_store::migrate_legacy_credentials(app); !moved) {
            startup_log().error("[credential-store] Legacy migration deferred: {}", moved.error().message);
        }
    });
    // The lease reaper, then the maintenance worker for the rest of the process.
    if (auto lease_manager = app.states().shared<leases::CredentialLeaseManager>()) {
        (*lease_manager)->set_startup_pending(true);
        boost::asio::co_spawn(app.runtime().executor(), leases::run_lease_startup_task(app, *lease_manager),
                              boost::asio::detached);
    }
}

void install_crash_reporting(AppHandle& app) {
    auto const info = build_info();
    reports::init(app, reports::BuildFacts{.app_version = info.app_version, .shell_version = info.shell_version});
}

void checkpoint_on_focus_loss(AppHandle& app) {
    auto pool = app.states().get<database::DbPool>();
    if (!pool) return;
    // The pool lives in the registry until after the blocking pool has been joined at exit.
    database::checkpoint_managed_db_soon(app.runtime().blocking_executor(), *pool, database::kCheckpointWindowBlur);
}

void stop_sign_ins_for_exit() { (void)oauth::cancel_browser_flows_for_exit(); }

namespace {

// How long the exit waits for its revocation at the vendor.
constexpr std::chrono::milliseconds kExitRevocationWait{2000};

boost::asio::awaitable<void> lease_exit_revocation(AppHandle& app,
                                                   std::shared_ptr<leases::CredentialLeaseManager> manager) {
    auto revoking = manager->revoke_all(app);
    if (auto revoked = co_await std::move(revoking); !revoked)
        startup_log().warn("[credential-lease] Exit revocation deferred: {}", revoked.error().message);
}

}  // namespace

void shut_down_database(AppHandle& app) {
    if (auto task = app.states().get<database::WalCheckpointTask>()) (*task)->stop();
    auto pool = app.states().get<database::DbPool>();
    if (pool) (void)database::checkpoint_managed_db(*pool, database::kCheckpointAppExit);
    startup_log().info("[App] Exit event — cleaning up child processes");
    // The phone bridge dies first, before the agent runtime it talks to.
    if (auto bridge = app.states().get<phone_bridge::DadodBridgeManager>()) (*bridge)->kill_sync();
    if (auto servers = app.states().get<mcp::McpState>()) (*servers)->kill_all();
    if (auto terminals = app.states().get<terminals::TerminalState>()) (*terminals)->kill_all();
    // A recording in progress keeps its video and stills, no metadata; a capture thread stuck in the
    // X server is left after a few seconds rather than holding quit.
    if (auto recorder = app.states().get<recording::RecordingState>()) (*recorder)->shutdown();
    // Setup and check processes end now, not when the blocking pool is joined.
    if (auto engine = app.states().get<runs::RunEngineState>()) (*engine)->stop_jobs_for_exit();
    // Waited for a short while only: what is not settled before the run-time stops is reaped at
    // the next start.
    if (auto lease_manager = app.states().shared<leases::CredentialLeaseManager>()) {
        auto revoked = boost::asio::co_spawn(app.runtime().executor(), lease_exit_revocation(app, *lease_manager),
                                             boost::asio::use_future);
        if (revoked.wait_for(kExitRevocationWait) != std::future_status::ready) {
            startup_log().warn("[credential-lease] Exit revocation still running after {} ms; left to the next start",
                               kExitRevocationWait.count());
        }
    }
}

void kill_provider_runtime_for_exit(AppHandle& app) {
    if (auto state = app.states().get<agents::ProviderRuntimeState>()) (*state)->kill_sync();
}

}  // namespace tavro
