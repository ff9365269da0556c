#pragma once
// The start-up and exit steps of the backend that the shell runs around its event loop. GTK-free,
// so the same steps run in tests without a window.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {

class AppHandle;
class EventEmitter;
class StateRegistry;

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kOAuthCallbackEvent = "oauth-callback";
inline constexpr std::string_view kOpenAboutEvent = "open-about";
inline constexpr std::string_view kAboutMenuItem = "about";
inline constexpr std::string_view kDatabaseFailureTitle = "Tavro couldn't open its database";

// The text of the blocking dialog shown when "chat.db" cannot be opened at start.
std::string database_failure_text(std::string_view error);

// The open-URL handler of deep links. `payload` is a JSON array of URL strings; anything else,
// or one element that is no valid URL, drops the whole event silently. Every URL with scheme
// "tavro" and path "/callback" (any host, any query) is emitted whole as "oauth-callback", then
// `focus_main` runs. Log lines show every query value as "[REDACTED]"; the events carry the URL
// unchanged, since the page needs the code and the state.
void handle_open_urls(nlohmann::json const& payload, EventEmitter& events, std::function<void()> const& focus_main);

// The application-menu handler: "about" becomes "open-about" for the page; other ids act
// through the shell itself.
void handle_menu_item(std::string_view id, EventEmitter& events);

// Exports TAVRO_PLAYWRIGHT_MCP_COMMAND when the browser-automation server is installed. Before any
// thread starts: it sets our environment.
void export_browser_automation_command();

// The shared state that exists before the first window: the credential store, the gateway
// request table, the checkpoint task slot, the gate and the tool result bridge. Fails only when one cannot be built.
Result<void> register_startup_state(AppHandle& app);

// The search indexes' part of it: the conversation commands' indexer over "indexes/" of
// `data_dir`, and the index clean-up of profile removal (the ProfileOwnerSteps must be there).
// The memory interceptor's slot (stopped until the page starts it) and the updater's port to it.
Result<void> register_memory_interceptor(StateRegistry& states);

Result<void> register_search_indexes(StateRegistry& states, std::filesystem::path const& data_dir);

// A page load of the main view has started (first load and every reload): a task on the run-time
// answers every page tool call the previous page left waiting. Never blocks the caller.
void handle_main_view_load_started(AppHandle& app);
// That task itself, for callers already on the run-time.
boost::asio::awaitable<void> run_main_view_load_started(AppHandle& app);

// Opens "chat.db" (retrying while another process holds it), registers the shared pool, finishes
// a profile switch that a crash interrupted (profiles::reconcile_active_profile; its failure is
// only logged) and starts the periodic checkpoint. A database that cannot be opened is an error:
// nothing runs without it, and the file is left as it is for the user.
Result<void> open_database(AppHandle& app);

// Start-up work that must not hold the window up: the move of plaintext credentials into the
// system keyring. Runs on the blocking pool; failures are logged and retried at the next start.
void start_background_setup(AppHandle& app);
// The run scheduler and its start-up reconciliation, ahead of the page's first run command; a
// failure is logged and the first command that needs the scheduler starts it instead.
void start_run_engine(AppHandle& app);
// The sweep of the recording a killed process left behind, once, on a thread of its own.
void start_recording_sweep(AppHandle& app);
// The phone bridge's auto-start: the listener on "tavro:profile-activated", then one start when
// remote access is on (the bridge itself starts nothing otherwise).
void start_phone_bridge(AppHandle& app);

// Setup step 14: the crash reporter becomes the process panic hook (keeping the one before it),
// with the build's versions for every report.
void install_crash_reporting(AppHandle& app);

// Focus loss of any window: a checkpoint queued on the blocking pool, so the GTK thread never
// waits for the database. Nothing happens before the database is open.
void checkpoint_on_focus_loss(AppHandle& app);

// The first exit step, right after the event loop and before the run-time stops: every browser
// sign-in still waiting is cancelled (its blocking job would hold the stop until its time-out) and
// none may start any more.
void stop_sign_ins_for_exit();

// At exit, after the event loop: the agent runtime and everything it started are killed, without
// waiting for its supervisor's locks.
void kill_provider_runtime_for_exit(AppHandle& app);

// At exit, after the event loop: stops the periodic checkpoint and runs the last one.
void shut_down_database(AppHandle& app);

}  // namespace tavro
