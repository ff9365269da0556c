#pragma once
// Local MCP servers: the table of connected servers by name, starting one and its initialize
// handshake, replacing, disconnecting, the liveness check, killing and reaping, the stderr tail
// and the diagnostics attached to failures.
//
// Threads: connects and requests run on the run-time, their blocking exchanges and kills on job
// threads of their own (core/thread_job.hpp) whose reads a kill wakes. The table lock is held only
// to look up, insert or take entries; lock order is table before child. kill_all blocks its caller.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/breakable_mutex.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "core/wake_fd.hpp"
#include "mcp/framing.hpp"
#include "mcp/records.hpp"

namespace tavro::mcp {

// The protocol's waits; constructor options so tests run in seconds.
struct McpLimits {
    std::chrono::milliseconds tick{100};
    std::chrono::milliseconds answer_after_output{15'000};  // also the slow-start warning's delay
    std::chrono::milliseconds silent_ceiling{90'000};
    std::chrono::milliseconds request{120'000};
    std::chrono::milliseconds kill_grace{2'000};
    std::chrono::milliseconds kill_poll{50};
    std::chrono::milliseconds diagnostics_pause{100};
    std::size_t max_line = kMaxLineBytes;
};

// What a child's environment and the connect refusal depend on, owned by the agent runtime and
// the updater.
struct McpHost {
    // The embedded runtime's PATH once set.
    std::function<std::optional<std::string>()> embedded_path = [] { return std::optional<std::string>(); };
    // Removes what other host applications left in the environment.
    std::function<void(Environment&)> sanitize_environment = [](Environment&) {};
    std::function<bool()> update_in_progress = [] { return false; };
};

// The last lines a server wrote to stderr.
class StderrTail {
public:
    // Past 8,192 bytes the oldest go, down to the last 4,096 (never splitting a character).
    void append_line(std::string_view line);
    std::string text() const;

private:
    mutable std::mutex m_lock;
    std::string m_text;
};

// The child, reachable without the process lock so liveness checks and kills never wait behind a
// request.
struct McpChild {
    BreakableMutex lock;
    std::unique_ptr<Process> process;
    // Woken by the kill: ends every read on the server's pipes, whoever else holds them.
    std::shared_ptr<WakeFd> wake;
};

struct McpProcess {
    McpProcess(std::shared_ptr<McpChild> child_handle, StdinWriter writer, LineReader reader,
               std::shared_ptr<StderrTail> tail);

    std::shared_ptr<McpChild> child;
    StdinWriter in;
    LineReader out;
    std::shared_ptr<StderrTail> stderr_tail;
    std::mutex lock;  // one exchange at a time
};

struct McpSlot {
    std::shared_ptr<McpProcess> process;
    std::shared_ptr<McpChild> child;
};

class McpState {
public:
    explicit McpState(McpLimits limits = {}, McpHost host = {});

    McpLimits const& limits() const { return m_limits; }
    McpHost const& host() const { return m_host; }

    // Empties the table and kills every server in turn, on the calling thread.
    void kill_all();

    // The table; entries are copied out, never used under the lock.
    BreakableMutex table_lock;
    std::map<std::string, McpSlot> table;

#ifdef TAVRO_TEST_BUILD
    // Runs on the liveness check's kill job before it kills: a test holds the kill there.
    std::function<void()> liveness_kill_hook_for_testing;
#endif

private:
    McpLimits m_limits;
    McpHost m_host;
};

inline constexpr std::string_view kPoisonedTable = "poisoned lock: another task failed inside";

// Blocking: SIGTERM to the group, up to the grace for it to exit, SIGKILL to the group whatever
// happened, reaped. A reaped child is never signalled again.
void kill_and_reap(McpChild& child, McpLimits const& limits);
boost::asio::awaitable<void> kill_and_reap_off_main(std::shared_ptr<McpChild> child, McpLimits limits);
// Hands the slot to a kill job of its own and returns at once; the slot goes when the kill ends.
void kill_off_lane(McpState& state, McpSlot slot);
// Blocking: the exit-code suffix and the stderr section added to `message`.
std::string collect_process_diagnostics(McpProcess& process, std::string message, McpLimits const& limits);
std::shared_ptr<StderrTail> spawn_stderr_drain(UniqueFd pipe, std::shared_ptr<WakeFd const> wake,
                                               std::string const& server_name);

// A bare name found on the embedded PATH, else the command unchanged.
std::string resolve_command_in_embedded_path(std::string_view command, std::optional<std::string> const& embedded_path);

// The child's environment: ours, then the embedded PATH, then the cleaning, then `env`.
Environment server_environment(McpHost const& host, std::optional<std::map<std::string, std::string>> const& env);

Result<McpSlot> lookup_slot(McpState& state, std::string_view name);
void remove_slot_if_same(McpState& state, std::string_view name, std::shared_ptr<McpProcess> const& process);

boost::asio::awaitable<Result<McpInitializeResult>> mcp_connect(McpState& state, std::string server_name,
                                                                std::string command, std::vector<std::string> args,
                                                                std::optional<std::map<std::string, std::string>> env);
boost::asio::awaitable<Result<void>> mcp_disconnect(McpState& state, std::string server_name);
// A server found exited is dropped and handed to a kill job; the answer never waits for the kill.
bool mcp_is_connected(McpState& state, std::string_view server_name);
Result<std::vector<std::string>> mcp_list_connected(McpState& state);

// Converts a request's "result" into what the page gets; runs on the job thread.
using ResultConverter = std::function<Result<nlohmann::ordered_json>(nlohmann::json const&)>;
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_request_with_timeout(McpState& state,
                                                                                std::string server_name,
                                                                                std::string method,
                                                                                std::optional<nlohmann::json> params,
                                                                                ResultConverter convert);

}  // namespace tavro::mcp
