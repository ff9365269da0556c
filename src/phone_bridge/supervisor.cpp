#include "phone_bridge/supervisor.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_threads/bridge_supervisor.hpp"
#include "agents/provider_runtime_state.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/service_urls.hpp"
#include "core/spawn_env.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "phone_bridge/bridge_paths.hpp"
#include "phone_bridge/bridge_settings.hpp"
#include "phone_bridge/line_reader.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/project_roots.hpp"
#include "phone_bridge/supervisor_requests.hpp"

namespace tavro::phone_bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_threads::BridgeStdin;

namespace {

log::Logger& bridge_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

// The kernel's start time of `pid` (field 22 of /proc/pid/stat), which tells a pid's reuse apart.
std::optional<std::string> process_start_time(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    return field;
}

void write_marker(fs::path const& marker, int pid) {
    auto started = process_start_time(pid);
    if (!started) return;
    (void)replace_file(marker, fmt::format("{} {}\n", pid, *started), FileMode::OwnerOnly);
}

void remove_marker(std::optional<fs::path> const& marker) {
    if (!marker) return;
    std::error_code ignored;
    fs::remove(*marker, ignored);
}

}  // namespace

std::string_view wire_name(DadodBridgeState state) {
    switch (state) {
        case DadodBridgeState::Stopped:
            return "stopped";
        case DadodBridgeState::Starting:
            return "starting";
        case DadodBridgeState::Running:
            return "running";
        case DadodBridgeState::Degraded:
            return "degraded";
        case DadodBridgeState::Error:
            return "error";
    }
    return "error";
}

nlohmann::ordered_json to_json(DadodBridgeStatus const& status) {
    nlohmann::ordered_json out;
    out["state"] = wire_name(status.state);
    if (status.detail) out["detail"] = *status.detail;
    if (status.paired_devices) out["pairedDevices"] = *status.paired_devices;
    return out;
}

nlohmann::json roots_update_notification(std::vector<std::string> const& roots) {
    return {{"jsonrpc", "2.0"}, {"method", "roots_update"}, {"params", {{"roots", roots}}}};
}

nlohmann::json shutdown_notification() { return {{"jsonrpc", "2.0"}, {"method", "shutdown"}}; }

nlohmann::json machine_identity_value(std::optional<std::string> const& credential) {
    if (!credential) return nullptr;
    auto parsed = parse_strict(*credential);
    if (parsed) return std::move(*parsed).take_root();
    return *credential;
}

std::string config_line(agents::ProviderRuntimeConfig const& runtime, std::string_view relay_url,
                        std::optional<std::string> const& credential) {
    nlohmann::ordered_json connection;
    connection["host"] = runtime.host;
    connection["port"] = runtime.port;
    connection["token"] = runtime.token;
    nlohmann::ordered_json line;
    line["providerRuntime"] = std::move(connection);
    // No address: the bridge contacts nothing and says so.
    line["relayUrl"] = relay_url.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(relay_url);
    line["machineIdentity"] = nlohmann::ordered_json(machine_identity_value(credential));
    line["machineName"] = kMachineName;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DadodBridgeManager::DadodBridgeManager(BridgeTimings timings, BridgeLaunchSources sources)
    : m_timings(std::move(timings)),
      m_sources(std::move(sources)),
      m_slot(std::make_shared<agent_threads::DadodBridgeManager>()) {
    if (m_timings.restart_delays.empty()) m_timings.restart_delays = BridgeTimings{}.restart_delays;
}

DadodBridgeManager::~DadodBridgeManager() {
    std::lock_guard lock(m_monitor_lock);
    if (m_monitor) m_monitor->cancel();
}

// ---- status ----

DadodBridgeStatus DadodBridgeManager::status() const {
    std::lock_guard lock(m_status_lock);
    return m_status;
}

void DadodBridgeManager::publish(AppHandle& app, DadodBridgeStatus const& status) {
    (void)app.events().emit(kStatusEvent, to_json(status));
}

void DadodBridgeManager::set_status(AppHandle& app, DadodBridgeState state, std::optional<std::string> detail) {
    DadodBridgeStatus written{.state = state, .detail = std::move(detail), .paired_devices = std::nullopt};
    {
        std::lock_guard lock(m_status_lock);
        m_status = written;
    }
    publish(app, written);
}

asio::awaitable<void> DadodBridgeManager::record_status_report(AppHandle& app, std::uint64_t generation,
                                                               std::optional<std::string> state,
                                                               std::optional<std::string> detail,
                                                               std::optional<std::uint32_t> paired_devices) {
    auto generation_guard = co_await m_generation_lock.lock();
    if (m_generation.load() != generation) co_return;
    std::lock_guard lock(m_status_lock);
    auto const previous = m_status.state;
    if (state == "degraded") {
        m_status.state = DadodBridgeState::Degraded;
        if (previous != DadodBridgeState::Degraded) bridge_log().info("[DadodBridge] relay disconnected");
    } else if (state == "connected") {
        m_status.state = DadodBridgeState::Running;
        if (previous == DadodBridgeState::Degraded) bridge_log().info("[DadodBridge] relay reconnected");
    } else if (state == "error") {
        m_status.state = DadodBridgeState::Error;
        bridge_log().warn("[DadodBridge] bridge reported an error: {}", detail.value_or("no detail"));
    } else if (detail == "Connected") {
        m_status.state = DadodBridgeState::Running;
    }
    m_status.detail = std::move(detail);
    // A report without the count leaves the last one: only the same process changes it.
    if (paired_devices) m_status.paired_devices = paired_devices;
    publish(app, m_status);
}

asio::awaitable<void> DadodBridgeManager::record_pairing_payload(AppHandle& app, std::uint64_t generation,
                                                                 std::string payload) {
    auto generation_guard = co_await m_generation_lock.lock();
    if (m_generation.load() != generation) co_return;
    {
        std::lock_guard lock(m_slots_lock);
        m_pairing_payload = payload;
    }
    (void)app.events().emit(kPairingEvent, nlohmann::json(payload));
}

asio::awaitable<void> DadodBridgeManager::record_identity_reset_result(std::uint64_t generation, std::string request_id,
                                                                       bool success) {
    auto generation_guard = co_await m_generation_lock.lock();
    if (m_generation.load() != generation) co_return;
    std::lock_guard lock(m_slots_lock);
    m_identity_reset = std::pair{std::move(request_id), success};
}

std::optional<std::string> DadodBridgeManager::pairing_payload() const {
    std::lock_guard lock(m_slots_lock);
    return m_pairing_payload;
}

std::optional<std::pair<std::string, bool>> DadodBridgeManager::identity_reset_result() const {
    std::lock_guard lock(m_slots_lock);
    return m_identity_reset;
}

// ---- generation and guards ----

asio::awaitable<std::uint64_t> DadodBridgeManager::advance_process_generation() {
    auto guard = co_await m_generation_lock.lock();
    co_return m_generation.fetch_add(1) + 1;
}

asio::awaitable<void> DadodBridgeManager::invalidate_process_generation_if_current(std::uint64_t generation) {
    auto guard = co_await m_generation_lock.lock();
    std::uint64_t expected = generation;
    m_generation.compare_exchange_strong(expected, generation + 1);
}

Result<void> DadodBridgeManager::require_process_write_allowed(std::uint64_t generation) const {
    if (m_stopping.load()) return fail(ErrorKind::Unavailable, "Dadod bridge is stopping");
    if (m_generation.load() != generation) return fail(ErrorKind::Unavailable, "stale Dadod bridge process");
    return {};
}

asio::awaitable<Result<void>> DadodBridgeManager::store_pairing_credential_for_generation(AppHandle app,
                                                                                          std::uint64_t generation,
                                                                                          std::string credential) {
    CO_TRY(require_process_write_allowed(generation));
    auto identity_guard = m_pairing_identity_lock.try_lock();
    if (!identity_guard) co_return fail(ErrorKind::Busy, "pairing credential reset is in progress");
    // The keyring may wait on an unlock prompt for as long as the user likes: only the identity lock
    // is held across it, so status lines, payloads, starts and stops go on meanwhile.
    {
        auto generation_guard = co_await m_generation_lock.lock();
        CO_TRY(require_process_write_allowed(generation));
    }
    auto storing =
        run_blocking(app.runtime(), [&app, &credential] { return store_pairing_credential(app, credential); });
    CO_TRY(co_await std::move(storing));
    auto generation_guard = co_await m_generation_lock.lock();
    if (auto allowed = require_process_write_allowed(generation); !allowed) {
        // The child that made this identity was retired during the write: its credential is not kept.
        auto removing = run_blocking(app.runtime(), [&app] { return delete_pairing_credential(app); });
        if (auto removed = co_await std::move(removing); !removed) {
            bridge_log().warn("[DadodBridge] Failed removing a retired bridge's credential: {}",
                              removed.error().message);
        }
        co_return fail(std::move(allowed).error());
    }
    co_return Result<void>{};
}

// ---- the child ----

int DadodBridgeManager::child_pid() const {
    std::lock_guard lock(m_record_lock);
    return m_record ? m_record->pid : -1;
}

bool DadodBridgeManager::monitor_running() const {
    std::lock_guard lock(m_monitor_lock);
    return m_monitor && !m_monitor->is_finished();
}

asio::awaitable<bool> DadodBridgeManager::process_exists() {
    auto exists = m_slot->process_exists();
    co_return co_await std::move(exists);
}

DadodBridgeManager::Check DadodBridgeManager::check_child(std::string* error) const {
    int pid = -1;
    {
        std::lock_guard lock(m_record_lock);
        if (!m_record) return Check::Empty;
        pid = m_record->pid;
    }
    // WNOWAIT: the child stays unreaped in its slot, so its pid and group cannot be reused.
    siginfo_t info{};
    while (true) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        if (errno == ECHILD) return Check::Exited;
        if (error) *error = std::strerror(errno);
        return Check::Failed;
    }
    return info.si_pid == 0 ? Check::Running : Check::Exited;
}

asio::awaitable<std::optional<std::pair<DadodBridgeManager::Record, std::unique_ptr<Process>>>>
DadodBridgeManager::take_child(std::shared_ptr<BridgeStdin>* stdin_handle) {
    std::optional<Record> record;
    {
        std::lock_guard lock(m_record_lock);
        record = std::exchange(m_record, std::nullopt);
    }
    auto taking = m_slot->take();
    auto child = co_await std::move(taking);
    if (!record || !child || !child->process) co_return std::nullopt;
    if (stdin_handle) *stdin_handle = std::move(child->stdin_handle);
    co_return std::pair{std::move(*record), std::move(child->process)};
}

void DadodBridgeManager::settle_stop_cut_short(fs::path const& home) {
    auto const marker = home / kStopMarker;
    std::ifstream file(marker);
    int pid = -1;
    std::string started;
    if (!(file >> pid >> started)) {
        file.close();
        std::error_code ignored;
        fs::remove(marker, ignored);
        return;
    }
    file.close();
    if (pid > 1 && process_start_time(pid) == started) {
        bridge_log().info("[DadodBridge] Ending bridge pid {} left by a stop cut short", pid);
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    std::error_code ignored;
    fs::remove(marker, ignored);
}

asio::awaitable<Result<void>> DadodBridgeManager::start(AppHandle app) {
    auto guard = co_await m_lifecycle_lock.lock();
    auto starting = start_inner(app);
    co_return co_await std::move(starting);
}

asio::awaitable<Result<void>> DadodBridgeManager::start_inner(AppHandle app) {
    std::string error;
    switch (check_child(&error)) {
        case Check::Failed:
            co_return fail(ErrorKind::Io, "Failed checking Dadod bridge: " + error);
        case Check::Running:
            co_return Result<void>{};
        case Check::Exited: {
            auto taking = take_child(nullptr);
            auto dead = co_await std::move(taking);
            if (dead) remove_marker(dead->first.marker);
            break;
        }
        case Check::Empty:
            break;
    }
    set_status(app, DadodBridgeState::Starting);
    m_stopping.store(false);
    m_restart_attempts.store(0);
    auto launching = start_process(app);
    auto launched = co_await std::move(launching);
    if (!launched) {
        set_status(app, DadodBridgeState::Error, launched.error().message);
        co_return fail(std::move(launched).error());
    }
    ensure_monitor(app);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> DadodBridgeManager::start_process(AppHandle app) {
    auto advancing = advance_process_generation();
    std::uint64_t const generation = co_await std::move(advancing);

    agents::ProviderRuntimeConfig runtime;
    if (m_sources.runtime_config) {
        auto asking = m_sources.runtime_config(app);
        runtime = CO_TRY(co_await std::move(asking));
    } else {
        auto state = app.states().get<agents::ProviderRuntimeState>();
        if (!state) co_return fail(ErrorKind::Unavailable, "provider runtime is not available");
        auto asking = (*state)->ensure_started(app);
        runtime = CO_TRY(co_await std::move(asking));
    }
    std::string const node = m_sources.node ? m_sources.node() : resolve_node_binary();
    auto const script = CO_TRY(m_sources.script ? m_sources.script() : find_dadod_bridge_mjs());

    auto loading = run_blocking(app.runtime(), [&app] { return load_pairing_credential(app); });
    auto credential = CO_TRY(co_await std::move(loading));
    auto const home = dadod_home_dir(app);
    if (home) {
        settle_stop_cut_short(*home);
        CO_TRY(reconcile_session_key_store_reset(*home, credential.has_value()));
    }
    auto const owner = CO_TRY(owner_profile_id(app));
    Result<std::vector<std::string>> discovered;
    if (m_sources.discovered_roots) {
        auto finding = m_sources.discovered_roots(app, owner);
        discovered = co_await std::move(finding);
    } else {
        auto finding = discover_project_roots(app, owner);
        discovered = co_await std::move(finding);
    }
    if (!discovered) co_return fail(std::move(discovered).error());
    auto const roots = effective_advertised_roots(app, *discovered);
    std::string line =
        config_line(runtime, m_sources.relay_url.empty() ? relay_address(app) : m_sources.relay_url, credential);
    credential.reset();

    SpawnOptions options{.program = node,
                         .args = {script.string()},
                         .arg0 = {},
                         .environment = Environment::current(),
                         .working_directory = {},
                         .standard_input = Stdio::pipe(),
                         .standard_output = Stdio::pipe(),
                         .standard_error = Stdio::pipe(),
                         .on_drop = OnDrop::KillGroup};
    if (auto path = embedded_path(); !path.empty()) options.environment.set("PATH", path);
    options.environment.set("TAVRO_EMBEDDED_NODE_BIN", node);
    std::optional<fs::path> marker;
    if (home) {
        std::error_code error;
        fs::create_directories(*home, error);
        if (error) {
            bridge_log().warn("[DadodBridge] Failed to create Dadod home dir: {}", error.message());
        } else {
            prune_bridge_logs(*home);
            options.environment.set("DADOD_HOME_DIR", home->string());
            marker = *home / kStopMarker;
        }
    }
    sanitize_spawn_env(options.environment);

    auto spawned = Process::spawn(std::move(options));
    if (!spawned) co_return fail(spawned.error().kind, "Failed to spawn Dadod bridge: " + spawned.error().message);
    std::unique_ptr<Process> child = std::move(*spawned);
    if (marker) write_marker(*marker, child->pid());
    // Whatever fails from here ends the child with its group and forgets the marker.
    struct Abandon {
        std::unique_ptr<Process>* child;
        std::optional<fs::path>* marker;
        bool armed = true;
        ~Abandon() {
            if (!armed) return;
            if (*child) (void)(*child)->kill();
            remove_marker(*marker);
        }
    } abandon{&child, &marker};

    if (child->stdin_fd() < 0) co_return fail(ErrorKind::Io, "Dadod bridge stdin was not piped");
    if (auto wrote = child->write_stdin(line); !wrote)
        co_return fail(ErrorKind::Io, "Failed to write Dadod bridge config: " + wrote.error().message);
    line.assign(line.size(), '\0');
    if (auto wrote = child->write_stdin("\n"); !wrote)
        co_return fail(ErrorKind::Io, "Failed to finish Dadod bridge config: " + wrote.error().message);

    // The roots go through a second handle on the same pipe; the slot learns of the child after.
    {
        int const copy = ::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            co_return fail(ErrorKind::Io,
                           std::string("Failed to advertise Dadod project folders: ") + std::strerror(errno));
        }
        auto first = std::make_shared<BridgeStdin>(UniqueFd(copy));
        auto notifying = agent_threads::notify_supervisor(app.runtime(), first, roots_update_notification(roots),
                                                          m_timings.notify_limit);
        if (auto told = co_await std::move(notifying); !told)
            co_return fail(told.error().kind, "Failed to advertise Dadod project folders: " + told.error().message);
    }

    UniqueFd out = child->take_stdout();
    UniqueFd err = child->take_stderr();
    int const pid = child->pid();
    if (m_stopping.load()) {
        co_return Result<void>{};  // a stop that began meanwhile wins; Abandon ends the child
    }
    abandon.armed = false;
    {
        auto replacing = take_child(nullptr);
        auto replaced = co_await std::move(replacing);
        if (replaced) remove_marker(replaced->first.marker);
    }
    auto adopting = m_slot->adopt(std::move(child));
    CO_TRY(co_await std::move(adopting));
    {
        std::lock_guard lock(m_record_lock);
        m_record = Record{.pid = pid,
                          .generation = generation,
                          .started_at = std::chrono::steady_clock::now(),
                          .budget_reset = false,
                          .marker = marker};
    }
    auto getting = m_slot->running_stdin();
    auto handle = CO_TRY(co_await std::move(getting));
    auto self = shared_from_this();
    if (out) {
        app.runtime().spawn(
            [](std::shared_ptr<DadodBridgeManager> manager, AppHandle app, int fd, std::shared_ptr<BridgeStdin> handle,
               std::uint64_t generation) -> asio::awaitable<void> {
                auto reading = manager->read_stdout(app, fd, std::move(handle), generation);
                co_await std::move(reading);
            }(self, app, out.release(), handle, generation),
            "dadod bridge stdout");
    }
    if (err) {
        app.runtime().spawn(
            [](int fd) -> asio::awaitable<void> {
                auto executor = co_await asio::this_coro::executor;
                asio::posix::stream_descriptor stream(executor, fd);
                BoundedLineReader reader;
                std::array<char, kSupervisorReadBuffer> buffer{};
                while (true) {
                    auto reading = stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                    auto [error, count] = co_await std::move(reading);
                    if (error || count == 0) {
                        if (auto last = reader.finish(); last && last->kind == LineOutcome::Kind::Line)
                            bridge_log().debug("[DadodBridge] {}", last->text);
                        co_return;
                    }
                    reader.push(std::string_view(buffer.data(), count));
                    while (auto line = reader.next()) {
                        // A bad line is dropped; the pipe must keep draining or the child blocks on it.
                        if (line->kind != LineOutcome::Kind::Line) {
                            bridge_log().debug("[DadodBridge] Dropped an unreadable stderr line");
                            continue;
                        }
                        bridge_log().debug("[DadodBridge] {}", line->text);
                    }
                }
            }(err.release()),
            "dadod bridge stderr");
    }
    co_return Result<void>{};
}

// ---- the channel ----

asio::awaitable<void> DadodBridgeManager::read_stdout(AppHandle app, int fd, std::shared_ptr<BridgeStdin> handle,
                                                      std::uint64_t generation) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, fd);
    BoundedLineReader reader;
    std::array<char, kSupervisorReadBuffer> buffer{};
    auto handle_outcome = [&](LineOutcome const& outcome) -> asio::awaitable<void> {
        switch (outcome.kind) {
            case LineOutcome::Kind::Line: {
                auto dispatching = dispatch_supervisor_line(app, outcome.text, handle, generation);
                co_await std::move(dispatching);
                break;
            }
            case LineOutcome::Kind::TooLarge: {
                auto writing = write_supervisor_response(
                    app, handle, error_response(nullptr, -32600, "supervisor request line is too large"),
                    m_timings.reply_limit);
                co_await std::move(writing);
                break;
            }
            case LineOutcome::Kind::NotUtf8:
                bridge_log().warn("[DadodBridge] Discarded non-UTF-8 supervisor line");
                break;
        }
    };
    while (true) {
        auto reading = stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto [error, count] = co_await std::move(reading);
        if (error && error != asio::error::eof) {
            bridge_log().warn("[DadodBridge] Supervisor channel read failed: {}", error.message());
            auto recording =
                record_status_report(app, generation, std::string("error"), std::string("supervisor channel closed"));
            co_await std::move(recording);
            co_return;
        }
        if (error || count == 0) {
            while (auto line = reader.next()) {
                auto handling = handle_outcome(*line);
                co_await std::move(handling);
            }
            if (auto last = reader.finish()) {
                auto handling = handle_outcome(*last);
                co_await std::move(handling);
            }
            co_return;
        }
        reader.push(std::string_view(buffer.data(), count));
        while (auto line = reader.next()) {
            auto handling = handle_outcome(*line);
            co_await std::move(handling);
        }
    }
}

asio::awaitable<void> DadodBridgeManager::dispatch_supervisor_line(AppHandle& app, std::string const& line,
                                                                   std::shared_ptr<BridgeStdin> const& handle,
                                                                   std::uint64_t generation) {
    if (m_generation.load() != generation) co_return;
    auto document = parse_strict(line);
    if (document && document->root().is_object()) {
        auto const& value = document->root();
        auto method = value.find("method");
        if (!value.contains("id") && method != value.end() && method->is_string()) {
            nlohmann::json params = value.contains("params") ? value.at("params") : nlohmann::json::object();
            auto text = [&params](char const* key) -> std::optional<std::string> {
                if (!params.is_object()) return std::nullopt;
                auto member = params.find(key);
                if (member == params.end() || !member->is_string()) return std::nullopt;
                return member->get<std::string>();
            };
            auto const& name = method->get_ref<std::string const&>();
            if (name == "status_report") {
                // A count is a whole number up to the script's own device limit; anything else is unknown.
                std::optional<std::uint32_t> paired;
                if (params.is_object()) {
                    auto member = params.find("pairedDevices");
                    if (member != params.end() && member->is_number_unsigned() &&
                        member->get<std::uint64_t>() <= kPairedDeviceLimit)
                        paired = static_cast<std::uint32_t>(member->get<std::uint64_t>());
                }
                auto recording = record_status_report(app, generation, text("state"), text("detail"), paired);
                co_await std::move(recording);
            } else if (name == "pairing_payload") {
                if (auto payload = text("payload")) {
                    auto recording = record_pairing_payload(app, generation, std::move(*payload));
                    co_await std::move(recording);
                }
            } else if (name == "identity_reset_result") {
                auto request = text("requestId");
                bool const has_success =
                    params.is_object() && params.contains("success") && params["success"].is_boolean();
                if (request && has_success) {
                    auto recording =
                        record_identity_reset_result(generation, std::move(*request), params["success"].get<bool>());
                    co_await std::move(recording);
                }
            }
            co_return;
        }
    }
    auto parsed = parse_supervisor_line(line);
    if (auto* reply = std::get_if<nlohmann::json>(&parsed)) {
        auto writing = write_supervisor_response(app, handle, *reply, m_timings.reply_limit);
        co_await std::move(writing);
        co_return;
    }
    auto& request = std::get<SupervisorRequest>(parsed);
    // Requests run as tasks of their own, so one slow request holds back neither the others nor the
    // notifications after it; beyond the limit the answer is "busy" at once.
    if (m_requests_in_flight.fetch_add(1) >= kRequestsInFlight) {
        m_requests_in_flight.fetch_sub(1);
        auto writing = write_supervisor_response(
            app, handle, error_response(*request.id, -32000, std::string(kDesktopBusy)), m_timings.reply_limit);
        co_await std::move(writing);
        co_return;
    }
    app.runtime().spawn(
        [](std::shared_ptr<DadodBridgeManager> manager, AppHandle app, SupervisorRequest request,
           std::shared_ptr<BridgeStdin> handle, std::uint64_t generation) -> asio::awaitable<void> {
            struct Release {
                std::atomic<int>& count;
                ~Release() { count.fetch_sub(1); }
            } release{manager->m_requests_in_flight};
            std::call_once(manager->m_request_app_once, [&] { manager->m_request_app.emplace(app); });
            AppHandle& shared_app = *manager->m_request_app;
            auto dispatching = dispatch_supervisor_request(request, shared_app, *manager, generation);
            auto result = co_await std::move(dispatching);
            // A request of a child replaced meanwhile gets no reply.
            if (manager->m_generation.load() != generation) co_return;
            auto reply = result ? success_response(*request.id, std::move(*result))
                                : error_response(*request.id, -32000, result.error().message);
            auto writing = write_supervisor_response(shared_app, handle, reply, manager->m_timings.reply_limit);
            co_await std::move(writing);
        }(shared_from_this(), app, std::move(request), handle, generation),
        "dadod bridge request");
}

// ---- the monitor ----

void DadodBridgeManager::ensure_monitor(AppHandle& app) {
    std::lock_guard lock(m_monitor_lock);
    if (m_monitor && !m_monitor->is_finished()) return;
    m_monitor = spawn_cancellable(
        app.runtime().executor(),
        [](std::shared_ptr<DadodBridgeManager> manager, AppHandle app) -> asio::awaitable<void> {
            auto watching = manager->monitor_process(app);
            co_await std::move(watching);
        }(shared_from_this(), app),
        "dadod bridge monitor");
}

asio::awaitable<void> DadodBridgeManager::monitor_process(AppHandle app) {
    while (true) {
        auto sleeping = sleep_for(m_timings.poll);
        if (!co_await std::move(sleeping)) co_return;
        bool restart = false;
        bool reset = false;
        std::optional<std::uint64_t> dead;
        std::string error;
        switch (check_child(&error)) {
            case Check::Empty:
                if (m_stopping.load()) co_return;
                restart = true;
                break;
            case Check::Failed:
                bridge_log().warn("[DadodBridge] Failed checking process status: {}", error);
                break;
            case Check::Exited: {
                auto taking = take_child(nullptr);
                auto taken = co_await std::move(taking);
                if (taken) {
                    dead = taken->first.generation;
                    remove_marker(taken->first.marker);
                }
                restart = true;
                break;
            }
            case Check::Running: {
                std::lock_guard lock(m_record_lock);
                if (m_record && !m_record->budget_reset &&
                    std::chrono::steady_clock::now() - m_record->started_at >= m_timings.budget_reset) {
                    m_record->budget_reset = true;
                    reset = true;
                }
                break;
            }
        }
        if (!restart && !dead) {
            // A notice cut short mid-line left the child's input unusable: it is replaced.
            auto getting = m_slot->running_stdin();
            auto current = co_await std::move(getting);
            if (current && (*current)->torn.load()) {
                bridge_log().warn("[DadodBridge] Replacing the bridge: its input was cut mid-line");
                auto taking = take_child(nullptr);
                auto taken = co_await std::move(taking);
                if (taken) {
                    dead = taken->first.generation;
                    // No shutdown line down a torn input: the signals end it.
                    auto ending = terminate_child(app, std::move(taken->second), nullptr);
                    if (auto ended = co_await std::move(ending); !ended)
                        bridge_log().warn("[DadodBridge] {}", ended.error().message);
                    remove_marker(taken->first.marker);
                }
                restart = true;
            }
        }
        if (dead) {
            auto invalidating = invalidate_process_generation_if_current(*dead);
            co_await std::move(invalidating);
        }
        if (reset) m_restart_attempts.store(0);
        if (!restart) continue;
        std::uint32_t const used = m_restart_attempts.load();
        if (used >= kRestartBudget) {
            set_status(app, DadodBridgeState::Error, std::string("restart budget exhausted"));
            co_return;
        }
        std::uint32_t const attempt = used + 1;
        m_restart_attempts.store(attempt);
        auto const delay =
            m_timings.restart_delays[std::min<std::size_t>(attempt, m_timings.restart_delays.size()) - 1];
        {
            std::lock_guard lock(m_status_lock);
            m_status = {.state = DadodBridgeState::Starting,
                        .detail = fmt::format("restart attempt {}/{}", attempt, kRestartBudget),
                        .paired_devices = std::nullopt};
            publish(app, m_status);
        }
        auto waiting = sleep_for(delay);
        if (!co_await std::move(waiting)) co_return;
        auto restarting = restart_from_monitor(app);
        auto restarted = co_await std::move(restarting);
        if (!restarted) {
            if (attempt < kRestartBudget) {
                bridge_log().warn("[DadodBridge] Restart failed: {}", restarted.error().message);
            } else {
                set_status(app, DadodBridgeState::Error, restarted.error().message);
            }
        }
    }
}

asio::awaitable<Result<void>> DadodBridgeManager::restart_from_monitor(AppHandle app) {
    auto guard = co_await m_lifecycle_lock.lock();
    if (m_stopping.load()) co_return Result<void>{};
    std::string error;
    switch (check_child(&error)) {
        case Check::Failed:
            co_return fail(ErrorKind::Io, "Failed checking Dadod bridge: " + error);
        case Check::Running:
            co_return Result<void>{};
        case Check::Exited: {
            auto taking = take_child(nullptr);
            auto dead = co_await std::move(taking);
            if (dead) remove_marker(dead->first.marker);
            break;
        }
        case Check::Empty:
            break;
    }
    auto launching = start_process(app);
    co_return co_await std::move(launching);
}

// ---- stop ----

asio::awaitable<Result<void>> DadodBridgeManager::stop(AppHandle app) {
    // Set before waiting for the lifecycle lock, so that a launch under way ends its own child.
    m_stopping.store(true);
    auto guard = co_await m_lifecycle_lock.lock();
    auto stopping = stop_inner(app);
    co_return co_await std::move(stopping);
}

asio::awaitable<Result<void>> DadodBridgeManager::stop_inner(AppHandle app) {
    m_stopping.store(true);
    {
        std::lock_guard lock(m_monitor_lock);
        if (m_monitor) m_monitor->cancel();
        m_monitor.reset();
    }
    std::shared_ptr<BridgeStdin> handle;
    auto taking = take_child(&handle);
    auto taken = co_await std::move(taking);
    Result<void> terminated;
    if (taken) {
        auto ending = terminate_child(app, std::move(taken->second), std::move(handle));
        terminated = co_await std::move(ending);
        if (terminated) remove_marker(taken->first.marker);
    }
    auto advancing = advance_process_generation();
    (void)co_await std::move(advancing);
    if (!terminated) co_return terminated;
    {
        std::lock_guard lock(m_slots_lock);
        m_pairing_payload.reset();
    }
    set_status(app, DadodBridgeState::Stopped);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> DadodBridgeManager::terminate_child(AppHandle& app, std::unique_ptr<Process> child,
                                                                  std::shared_ptr<BridgeStdin> handle) {
    if (handle) {
        auto notifying =
            agent_threads::notify_supervisor(app.runtime(), handle, shutdown_notification(), m_timings.notify_limit);
        (void)co_await std::move(notifying);
    }
    auto const grace = m_timings.terminate_grace;
    // SIGTERM to the group, the grace period, then SIGKILL to the group whether or not the child
    // left in time, so nothing it started outlives it; then the reap.
    auto ending = run_blocking(app.runtime(), [&child, grace]() -> Result<void> {
        auto ended = child->terminate(TerminateOptions{.grace = grace, .poll_interval = std::chrono::milliseconds(25)});
        if (!ended) return fail(ended.error().kind, "Failed to stop Dadod bridge: " + ended.error().message);
        return {};
    });
    auto ended = co_await std::move(ending);
    handle.reset();
    co_return ended;
}

void DadodBridgeManager::kill_sync() {
    m_generation.fetch_add(1);
    {
        std::unique_lock lock(m_monitor_lock, std::try_to_lock);
        if (lock.owns_lock()) {
            if (m_monitor) m_monitor->cancel();
            m_monitor.reset();
        }
    }
    std::unique_lock lock(m_record_lock, std::defer_lock);
    for (int attempt = 0; attempt < 20 && !lock.try_lock(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!lock.owns_lock()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        bridge_log().warn("[DadodBridge] Could not acquire process lock; bridge may be orphaned");
        return;
    }
    if (m_record && m_record->pid > 0) {
        bridge_log().info("[DadodBridge] Killing bridge pid {}", m_record->pid);
        // The child leads its group: what it started goes with it.
        ::kill(-m_record->pid, SIGKILL);
        ::kill(m_record->pid, SIGKILL);
        remove_marker(m_record->marker);
    }
    m_record.reset();
}

}  // namespace tavro::phone_bridge
