#include "mcp/servers.hpp"

#include <filesystem>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/logging.hpp"
#include "core/spawn_env.hpp"
#include "core/thread_job.hpp"
#include "core/unicode.hpp"

namespace tavro::mcp {

namespace {

log::Logger& servers_log() {
    static auto& instance = log::get("mcp");
    return instance;
}

constexpr std::size_t kTailKeepBytes = 4096;
constexpr std::size_t kTailCutAbove = 8192;

using SteadyTime = std::chrono::steady_clock::time_point;

// When the server's stdout first had bytes, set once by the exchange, read by the supervisor.
struct FirstOutput {
    std::mutex lock;
    std::optional<SteadyTime> at;
};

template <class T>
boost::asio::awaitable<typename ThreadJob<T>::Outcome> await_whole_job(ThreadJob<T> job) {
    for (;;) {
        auto waiting = job.wait_for(std::chrono::hours(1));
        auto outcome = co_await std::move(waiting);
        if (outcome) co_return std::move(*outcome);
    }
}

// The system's text from Process::spawn's "failed to spawn {program}: {text}".
std::string spawn_error_text(std::string const& message, std::string const& program) {
    auto prefix = "failed to spawn " + program + ": ";
    if (message.starts_with(prefix)) return message.substr(prefix.size());
    return message;
}

std::string quoted_args(std::vector<std::string> const& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(args[i]);
    }
    return out + "]";
}

Result<nlohmann::json> initialize_exchange(McpProcess& process, FirstOutput& mark, McpLimits const& limits) {
    auto id = REQUEST_ID.fetch_add(1);
    auto params = write_json(initialize_params());
    auto line = request_line(id, "initialize", &params);
    if (auto written = process.in.write_line(line); !written) {
        auto message = collect_process_diagnostics(process, written.error().message, limits);
        kill_and_reap(*process.child, limits);
        return fail(ErrorKind::Io, std::move(message));
    }
    if (auto filled = process.out.fill(); filled && *filled) {
        std::lock_guard hold(mark.lock);
        mark.at = std::chrono::steady_clock::now();
    }
    auto response = read_response(process.out, id, "initialize");
    if (!response) {
        auto message = collect_process_diagnostics(process, response.error().message, limits);
        kill_and_reap(*process.child, limits);
        return fail(response.error().kind, std::move(message));
    }
    return response;
}

// Runs a short blocking step on a job thread and waits for all of it.
boost::asio::awaitable<Result<void>> write_initialized_notification(std::shared_ptr<McpProcess> process) {
    auto job = ThreadJob<std::monostate>::start("mcp-notify", [process]() -> Result<std::monostate> {
        TRY(process->in.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                   "\n"));
        return std::monostate{};
    });
    if (!job) co_return std::unexpected(job.error());
    auto waiting = await_whole_job(std::move(*job));
    auto outcome = co_await std::move(waiting);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!*outcome) co_return std::unexpected(outcome->error());
    co_return Result<void>{};
}

struct HandshakeOutcome {
    nlohmann::json result;
};

boost::asio::awaitable<Result<HandshakeOutcome>> run_initialize_handshake(McpState& state,
                                                                          std::shared_ptr<McpProcess> process,
                                                                          std::string server_name) {
    auto limits = state.limits();
    auto mark = std::make_shared<FirstOutput>();
    auto started = ThreadJob<nlohmann::json>::start(
        "mcp-init", [process, mark, limits] { return initialize_exchange(*process, *mark, limits); });
    if (!started) {
        kill_and_reap(*process->child, limits);
        co_return std::unexpected(started.error());
    }
    auto job = std::move(*started);
    auto start = std::chrono::steady_clock::now();
    bool warned = false;
    std::optional<bool> timed_out_after_output;
    while (!timed_out_after_output) {
        auto waiting = job.wait_for(limits.tick);
        auto outcome = co_await std::move(waiting);
        if (outcome) {
            if (!*outcome) {
                auto message = "MCP initialize task panicked: " + outcome->error().message;
                servers_log().error("[MCP:{}] {}", server_name, message);
                co_return fail(ErrorKind::Internal, std::move(message));
            }
            if (!**outcome) {
                servers_log().error("[MCP:{}] Initialize failed: {}", server_name, (*outcome)->error().message);
                co_return std::unexpected((*outcome)->error());
            }
            co_return HandshakeOutcome{.result = std::move(***outcome)};
        }
        auto now = std::chrono::steady_clock::now();
        std::optional<SteadyTime> first_output;
        {
            std::lock_guard hold(mark->lock);
            first_output = mark->at;
        }
        if (first_output) {
            if (now - *first_output > limits.answer_after_output) timed_out_after_output = true;
        } else if (now - start > limits.silent_ceiling) {
            timed_out_after_output = false;
        } else if (!warned && now - start > limits.answer_after_output) {
            warned = true;
            servers_log().warn(
                "[MCP:{}] No initialize response after {}s and the server has not written to stdout yet; waiting up "
                "to {}s for a slow start",
                server_name, std::chrono::duration_cast<std::chrono::seconds>(limits.answer_after_output).count(),
                std::chrono::duration_cast<std::chrono::seconds>(limits.silent_ceiling).count());
        }
    }
    auto killing = kill_and_reap_off_main(process->child, limits);
    co_await std::move(killing);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    auto message =
        *timed_out_after_output
            ? fmt::format(
                  "MCP initialize handshake timed out after {}s \u2014 the server started talking but never "
                  "answered; the server process was terminated; check that the server emits a valid JSON-RPC "
                  "response on stdout",
                  seconds)
            : fmt::format(
                  "MCP initialize handshake timed out after {}s \u2014 the server never wrote to stdout; the "
                  "server process was terminated; check that the server command is correct and the server "
                  "emits a valid JSON-RPC response on stdout",
                  seconds);
    servers_log().error("[MCP:{}] {}", server_name, message);
    co_return fail(ErrorKind::Timeout, std::move(message));
}

boost::asio::awaitable<Result<McpInitializeResult>> connect_stdio_server(
    McpState& state, std::string server_name, std::string program, std::vector<std::string> args,
    std::optional<std::map<std::string, std::string>> env) {
    auto limits = state.limits();
    auto embedded = state.host().embedded_path();
    SpawnOptions options{.program = program,
                         .args = std::move(args),
                         .arg0 = {},
                         .environment = server_environment(state.host(), env),
                         .working_directory = {},
                         .standard_input = Stdio::pipe(),
                         .standard_output = Stdio::pipe(),
                         .standard_error = Stdio::pipe(),
                         .on_drop = OnDrop::KillGroup};
    auto spawned = Process::spawn(std::move(options));
    if (!spawned) {
        auto message = fmt::format("Failed to spawn MCP server '{}': {} (command={}, PATH={})", server_name,
                                   spawn_error_text(spawned.error().message, program), debug_quoted(program),
                                   debug_quoted(embedded.value_or("")));
        servers_log().error("[MCP:{}] {}", server_name, message);
        co_return fail(ErrorKind::Io, std::move(message));
    }
    auto wake = WakeFd::create();
    if (!wake) co_return std::unexpected(wake.error());
    auto child = std::make_shared<McpChild>();
    child->process = std::move(*spawned);
    child->wake = std::make_shared<WakeFd>(std::move(*wake));
    auto in = child->process->take_stdin();
    if (!in) {
        kill_and_reap(*child, limits);
        co_return fail(ErrorKind::Io, "Failed to get stdin");
    }
    auto out = child->process->take_stdout();
    if (!out) {
        kill_and_reap(*child, limits);
        co_return fail(ErrorKind::Io, "Failed to get stdout");
    }
    auto err = child->process->take_stderr();
    auto tail = err ? spawn_stderr_drain(std::move(err), child->wake, server_name) : std::make_shared<StderrTail>();
    auto process = std::make_shared<McpProcess>(child, StdinWriter(std::move(in)),
                                                LineReader(std::move(out), child->wake, limits.max_line), tail);

    auto handshaking = run_initialize_handshake(state, process, server_name);
    auto handshake = co_await std::move(handshaking);
    if (!handshake) co_return std::unexpected(handshake.error());

    auto parsed = read_value<McpInitializeResult>(handshake->result);
    if (!parsed) {
        auto killing = kill_and_reap_off_main(child, limits);
        co_await std::move(killing);
        co_return fail(ErrorKind::InvalidInput, "Failed to parse init result: " + parsed.error().message);
    }
    auto notifying = write_initialized_notification(process);
    auto notified = co_await std::move(notifying);
    if (!notified) {
        auto killing = kill_and_reap_off_main(child, limits);
        co_await std::move(killing);
        co_return std::unexpected(notified.error());
    }
    servers_log().debug("[MCP:{}] Connected successfully (server: {} v{})", server_name, parsed->server_info.name,
                        parsed->server_info.version);

    std::optional<McpSlot> displaced;
    bool registered = false;
    bool refused = false;
    if (auto hold = state.table_lock.lock()) {
        // Checked again under the table lock: a guard raised since the first check has its kill-all
        // after this, or has already emptied the table and would never see this server.
        if (state.host().update_in_progress()) {
            refused = true;
        } else {
            auto [entry, inserted] = state.table.try_emplace(server_name, McpSlot{.process = process, .child = child});
            if (!inserted) displaced = std::exchange(entry->second, McpSlot{.process = process, .child = child});
            registered = true;
        }
    }
    if (refused) {
        auto killing = kill_and_reap_off_main(child, limits);
        co_await std::move(killing);
        co_return fail(ErrorKind::Busy,
                       fmt::format("Update in progress \u2014 MCP connect for '{}' refused", server_name));
    }
    if (!registered) {
        auto killing = kill_and_reap_off_main(child, limits);
        co_await std::move(killing);
        co_return fail(ErrorKind::Internal, std::string(kPoisonedTable));
    }
    if (displaced) {
        servers_log().info("[MCP:{}] Replaced an existing connection; killing the displaced process", server_name);
        auto killing = kill_and_reap_off_main(displaced->child, limits);
        co_await std::move(killing);
    }
    co_return std::move(*parsed);
}

}  // namespace

McpProcess::McpProcess(std::shared_ptr<McpChild> child_handle, StdinWriter writer, LineReader reader,
                       std::shared_ptr<StderrTail> tail)
    : child(std::move(child_handle)), in(std::move(writer)), out(std::move(reader)), stderr_tail(std::move(tail)) {}

void StderrTail::append_line(std::string_view line) {
    std::lock_guard hold(m_lock);
    if (m_text.size() > kTailCutAbove) m_text.erase(0, unicode::utf8_suffix_offset(m_text, kTailKeepBytes));
    m_text += line;
    m_text += '\n';
}

std::string StderrTail::text() const {
    std::lock_guard hold(m_lock);
    return m_text;
}

McpState::McpState(McpLimits limits, McpHost host) : m_limits(limits), m_host(std::move(host)) {}

void McpState::kill_all() {
    std::map<std::string, McpSlot> taken;
    {
        auto hold = table_lock.lock();
        if (!hold) return;
        taken.swap(table);
    }
    for (auto& [name, slot] : taken) {
        servers_log().info("[MCP] Killing process on exit: {}", name);
        kill_and_reap(*slot.child, m_limits);
    }
}

void kill_and_reap(McpChild& child, McpLimits const& limits) {
    {
        auto hold = child.lock.lock();
        if (!hold) return;
        // Process::terminate signals only a child not yet reaped: a second kill of the same
        // server never reaches a pid the system may have handed on. Nothing before it reaps (the
        // status reads peek), so a server that already exited still has its group killed.
        if (child.process && !child.process->exit_status()) {
            (void)child.process->terminate(
                TerminateOptions{.grace = limits.kill_grace, .poll_interval = limits.kill_poll});
        }
    }
    // Reads still blocked on pipes that a grandchild keeps open end now.
    if (child.wake) child.wake->wake();
}

void kill_off_lane(McpState& state, McpSlot slot) {
    auto limits = state.limits();
    auto child = slot.child;
    std::function<void()> hook = [] {};
#ifdef TAVRO_TEST_BUILD
    if (state.liveness_kill_hook_for_testing) hook = state.liveness_kill_hook_for_testing;
#endif
    auto started = detail::start_counted_thread("mcp-kill", [slot = std::move(slot), limits, hook]() mutable {
        hook();
        kill_and_reap(*slot.child, limits);
        slot = {};
    });
    // Without a thread to spare the kill runs here: the server has exited, so no grace is waited for.
    if (!started) kill_and_reap(*child, limits);
}

boost::asio::awaitable<void> kill_and_reap_off_main(std::shared_ptr<McpChild> child, McpLimits limits) {
    auto job = ThreadJob<std::monostate>::start("mcp-kill", [child, limits]() -> Result<std::monostate> {
        kill_and_reap(*child, limits);
        return std::monostate{};
    });
    if (!job) {
        kill_and_reap(*child, limits);
        co_return;
    }
    auto waiting = await_whole_job(std::move(*job));
    (void)co_await std::move(waiting);
}

std::string collect_process_diagnostics(McpProcess& process, std::string message, McpLimits const& limits) {
    // The pause comes first: a server whose output just closed is usually a moment from its exit,
    // and the stderr drain takes in its last lines meanwhile.
    std::this_thread::sleep_for(limits.diagnostics_pause);
    if (auto hold = process.child->lock.lock()) {
        if (process.child->process) {
            // A peek: reaping here would free the group id before the kill reaches what the
            // server left in its group.
            auto status = process.child->process->peek_exit();
            if (status && *status) {
                message = (*status)->code() ? fmt::format("{} (exit code: {})", message, *(*status)->code())
                                            : fmt::format("{} (exit code: signal)", message);
            }
        }
    }
    auto tail = process.stderr_tail ? process.stderr_tail->text() : std::string();
    auto trimmed = unicode::trim(tail);
    if (!trimmed.empty()) message = fmt::format("{}\nProcess stderr:\n{}", message, trimmed);
    return message;
}

std::shared_ptr<StderrTail> spawn_stderr_drain(UniqueFd pipe, std::shared_ptr<WakeFd const> wake,
                                               std::string const& server_name) {
    auto tail = std::make_shared<StderrTail>();
    auto reader = std::make_shared<LineReader>(std::move(pipe), std::move(wake));
    auto thread_name = "mcp-stderr-" + server_name;
    auto started = detail::start_counted_thread(thread_name, [reader, tail, server_name] {
        for (;;) {
            auto line = reader->read_line();
            if (!line || !*line) return;
            std::string_view raw = **line;
            if (raw.ends_with('\r')) raw.remove_suffix(1);
            // Bytes that are not UTF-8 (a Latin-1 message) become U+FFFD and the drain goes on:
            // stopping would close the pipe, and the server's next write would fail under it.
            auto text = unicode::to_valid_utf8(raw);
            servers_log().debug("[MCP:{}] stderr: {}", server_name, text);
            tail->append_line(text);
        }
    });
    (void)started;  // without its thread the tail stays empty
    return tail;
}

std::string resolve_command_in_embedded_path(std::string_view command,
                                             std::optional<std::string> const& embedded_path) {
    return ::tavro::resolve_command_in_embedded_path(command, embedded_path.value_or(std::string()));
}

Environment server_environment(McpHost const& host, std::optional<std::map<std::string, std::string>> const& env) {
    auto environment = Environment::current();
    if (auto embedded = host.embedded_path(); embedded && !embedded->empty()) environment.set("PATH", *embedded);
    host.sanitize_environment(environment);
    if (env) {
        for (auto const& [name, value] : *env)
            environment.set(name, value);
    }
    return environment;
}

Result<McpSlot> lookup_slot(McpState& state, std::string_view name) {
    auto hold = state.table_lock.lock();
    if (!hold) return fail(ErrorKind::Internal, std::string(kPoisonedTable));
    auto entry = state.table.find(std::string(name));
    if (entry == state.table.end()) return fail(ErrorKind::NotFound, fmt::format("Server '{}' not connected", name));
    return entry->second;
}

void remove_slot_if_same(McpState& state, std::string_view name, std::shared_ptr<McpProcess> const& process) {
    auto hold = state.table_lock.lock();
    if (!hold) return;
    auto entry = state.table.find(std::string(name));
    if (entry != state.table.end() && entry->second.process == process) state.table.erase(entry);
}

boost::asio::awaitable<Result<McpInitializeResult>> mcp_connect(McpState& state, std::string server_name,
                                                                std::string command, std::vector<std::string> args,
                                                                std::optional<std::map<std::string, std::string>> env) {
    if (state.host().update_in_progress()) {
        co_return fail(ErrorKind::Busy,
                       fmt::format("Update in progress \u2014 MCP connect for '{}' refused", server_name));
    }
    auto resolved = resolve_command_in_embedded_path(command, state.host().embedded_path());
    servers_log().debug("[MCP:{}] Connecting: command={} (resolved={}), args={}", server_name, debug_quoted(command),
                        debug_quoted(resolved), quoted_args(args));
    auto connecting =
        connect_stdio_server(state, std::move(server_name), std::move(resolved), std::move(args), std::move(env));
    co_return co_await std::move(connecting);
}

boost::asio::awaitable<Result<void>> mcp_disconnect(McpState& state, std::string server_name) {
    std::optional<McpSlot> removed;
    {
        auto hold = state.table_lock.lock();
        if (!hold) co_return fail(ErrorKind::Internal, std::string(kPoisonedTable));
        if (auto entry = state.table.find(server_name); entry != state.table.end()) {
            removed = std::move(entry->second);
            state.table.erase(entry);
        }
    }
    if (!removed) co_return Result<void>{};
    auto limits = state.limits();
    auto child = removed->child;
    auto job = ThreadJob<std::monostate>::start("mcp-kill", [child, limits]() -> Result<std::monostate> {
        kill_and_reap(*child, limits);
        return std::monostate{};
    });
    if (!job) co_return fail(ErrorKind::Internal, "MCP disconnect task panicked: " + job.error().message);
    auto waiting = await_whole_job(std::move(*job));
    auto outcome = co_await std::move(waiting);
    if (!outcome) co_return fail(ErrorKind::Internal, "MCP disconnect task panicked: " + outcome.error().message);
    co_return Result<void>{};
}

bool mcp_is_connected(McpState& state, std::string_view server_name) {
    std::optional<McpSlot> dropped;
    {
        auto hold = state.table_lock.lock();
        if (!hold) return false;
        auto entry = state.table.find(std::string(server_name));
        if (entry == state.table.end()) return false;
        {
            auto child_hold = entry->second.child->lock.lock();
            if (!child_hold) return true;
            auto& process = entry->second.child->process;
            if (!process) return true;
            // A peek: the exited server stays unreaped, its pid keeping the group id, until the kill.
            auto exited = process->peek_exit();
            if (!exited || !*exited) return true;
        }
        servers_log().info("[MCP:{}] Child had already exited; dropping its stale connection slot", server_name);
        dropped = std::move(entry->second);
        state.table.erase(entry);
    }
    kill_off_lane(state, std::move(*dropped));
    return false;
}

Result<std::vector<std::string>> mcp_list_connected(McpState& state) {
    auto hold = state.table_lock.lock();
    if (!hold) return fail(ErrorKind::Internal, std::string(kPoisonedTable));
    std::vector<std::string> names;
    names.reserve(state.table.size());
    for (auto const& [name, slot] : state.table)
        names.push_back(name);
    return names;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_request_with_timeout(McpState& state,
                                                                                std::string server_name,
                                                                                std::string method,
                                                                                std::optional<nlohmann::json> params,
                                                                                ResultConverter convert) {
    auto slot = lookup_slot(state, server_name);
    if (!slot) co_return std::unexpected(slot.error());
    auto process = slot->process;
    auto limits = state.limits();
    auto started = ThreadJob<nlohmann::ordered_json>::start(
        "mcp-request",
        [process, method, params = std::move(params),
         convert = std::move(convert)]() -> Result<nlohmann::ordered_json> {
            std::lock_guard hold(process->lock);
            auto value = TRY(send_request(process->in, process->out, method, params));
            auto converted = convert(value);
            if (!converted) {
                return fail(ErrorKind::InvalidInput,
                            fmt::format("Failed to parse {} response: {}", method, converted.error().message));
            }
            return converted;
        });
    if (!started)
        co_return fail(ErrorKind::Internal, fmt::format("MCP {} task panicked: {}", method, started.error().message));
    // Counted from the hand-over: waiting for the server's lock is part of it.
    auto waiting = started->wait_for(limits.request);
    auto outcome = co_await std::move(waiting);
    if (outcome) {
        if (!*outcome) {
            co_return fail(ErrorKind::Internal,
                           fmt::format("MCP {} task panicked: {}", method, outcome->error().message));
        }
        co_return std::move(**outcome);
    }
    remove_slot_if_same(state, server_name, process);
    auto killing = kill_and_reap_off_main(slot->child, limits);
    co_await std::move(killing);
    co_return fail(
        ErrorKind::Timeout,
        fmt::format("MCP '{}' request to server '{}' timed out after {}s \u2014 the server has been "
                    "disconnected; reconnect it to try again",
                    method, server_name, std::chrono::duration_cast<std::chrono::seconds>(limits.request).count()));
}

}  // namespace tavro::mcp
