/*
 * Supervises one local agent runtime process: starts it, checks that it still answers, and ends it
 * together with what runs below it. ensure_started reuses the recorded process while it is healthy
 * and still owns its port; otherwise the record is discarded and start_locked makes a fixed number
 * of attempts at a new one. m_process is guarded by m_process_lock, while m_active_pid can be read
 * without it, so that kill_sync still has a pid when the lock stays busy. Port ownership is
 * settled through the kernel: the listening socket's inode must be held by the runtime or by a
 * process of its group.
 */
#include "agents/provider_runtime_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/shutdown_guard.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"
#include "reports/support_reports.hpp"

namespace tavro::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

log::Logger& supervisor_log() {
    static auto& logger = log::get("provider_runtime");
    return logger;
}

// Attempts count from 1, so the one equal to kRuntimeStartAttempts is the last and gets "giving
// up".
std::string_view retry_note(int attempt) {
    return attempt < kRuntimeStartAttempts ? "retrying on a fresh port" : "giving up";
}

// A missing guard counts as not engaged, so the runtime can start in an app that registered none.
bool shutdown_guard_engaged(AppHandle& app) {
    // Asked before the lookup: a failed lookup spells out the missing type's name on every call.
    if (!app.has_states() || !app.states().contains<ShutdownGuard>()) return false;
    auto guard = app.states().get<ShutdownGuard>();
    return guard.has_value() && (*guard)->engaged();
}

// One GET of the health URL: healthy only for a 2xx reply whose body is an object with "ok": true.
asio::awaitable<bool> check_provider_runtime_health_once(http::HttpClient& client, ProviderRuntimeConfig const& config,
                                                         std::chrono::milliseconds timeout) {
    http::Request request;
    request.url = config.api_base_url + "/__tavro/health";
    // Each limit is the probe's whole time: a loopback child that is slow to accept or to answer
    // within it is as unhealthy as one that never does.
    request.timeout_ms = timeout.count();
    request.connect_timeout_ms = timeout.count();
    request.read_timeout_ms = timeout.count();
    auto sent = client.send(std::move(request));
    auto reply = co_await std::move(sent);
    if (!reply.has_value() || reply->status < 200 || reply->status > 299) co_return false;
    // Parsing without exceptions turns a malformed or empty body into a discarded value, which is
    // no object; a 204 without a body is therefore unhealthy.
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object()) co_return false;
    auto const ok = body.find("ok");
    // The type is tested first because get<bool>() throws on any other: {"ok":1} and {"ok":"true"}
    // count as unhealthy.
    co_return ok != body.end() && ok->is_boolean() && ok->get<bool>();
}

std::string exit_text(ExitStatus const& status) { return status.describe(); }

// Holds one of three outcomes: failed with its error, exited with a status, or neither, which
// means the child still runs.
struct StatusCheck {
    bool failed = false;
    std::string error;
    std::optional<ExitStatus> exited;
};

// A peek, not a reap: an exited runtime keeps its pid, and so its group and session ids, until
// what it left behind has been killed.
StatusCheck check_child(Process& child) {
    auto status = child.peek_exit();
    if (!status.has_value())
        return StatusCheck{.failed = true, .error = status.error().message, .exited = std::nullopt};
    return StatusCheck{.failed = false, .error = {}, .exited = *status};
}

// A negative pid addresses the whole group; the fallback reaches a process that leads no group. 0
// is refused because kill would take it for the caller's own group.
void signal_group_or_pid(std::uint32_t pid, int signal) {
    if (pid == 0) return;
    if (::kill(-static_cast<pid_t>(pid), signal) != 0) ::kill(static_cast<pid_t>(pid), signal);
}

// A /proc file, read with plain reads: a process that exits meanwhile fails the read with ESRCH,
// which a file stream turns into an exception.
std::optional<std::string> read_proc_file(fs::path const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    // The text is gathered until a read returns 0, since /proc files do not tell their size
    // beforehand. An error halfway drops what was read, so callers get a whole file or nothing.
    for (;;) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            if (got < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The inode of the socket listening on 127.0.0.1:port, from /proc/net/tcp. The kernel writes the
// table as it is read, listening sockets first, so the read stops at the line it wants rather than
// having every connection of the machine written out.
std::optional<std::string> listening_inode(std::uint16_t port) {
    int const fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto const wanted = fmt::format("0100007F:{:04X}", port);
    std::string pending;
    bool header = true;
    auto const listener_inode = [&](std::string_view line) -> std::optional<std::string> {
        // The first line holds the column titles: exchange skips that one and lets the later ones
        // through.
        if (std::exchange(header, false)) return std::nullopt;
        std::istringstream fields{std::string(line)};
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0A is the kernel's code for a listening socket. An established connection can have the
        // same local address and port, so the address alone would not do.
        if (local == wanted && state == "0A") return inode;
        return std::nullopt;
    };
    char buffer[16384];
    std::optional<std::string> found;
    for (;;) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // At the end of the table, a last line without a newline is still looked at.
            if (got == 0 && !pending.empty()) found = listener_inode(pending);
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); !found && end != std::string::npos; end = pending.find('\n', start)) {
            found = listener_inode(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        if (found) break;
        // Only whole lines are dropped. A line cut by the end of the buffer stays at the front and
        // is completed by the next read.
        pending.erase(0, start);
    }
    ::close(fd);
    return found;
}

// The same inode asked of the kernel for the one socket a connection to 127.0.0.1:port would
// reach: a single lookup, where reading /proc/net/tcp walks every bucket of the connection table.
// Asked over `diag`, opened on first use and kept for the next lookups. The kernel answers within
// the send, so the answer is read without waiting; anything else queued there is the answer to an
// earlier lookup. Nothing when the lookup fails or finds no listener there.
std::optional<std::string> listening_inode_by_lookup(std::uint16_t port, UniqueFd& diag) {
    if (!diag) diag = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;
    static std::atomic<std::uint32_t> lookups{0};
    // The number is unique among the lookups of all callers, so an answer left over on the kept
    // socket can be told from the one to this request.
    auto const sequence = ++lookups;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask by state number, so this asks for listening sockets alone.
    message.request.idiag_states = 1U << TCP_LISTEN;
    // Port and address go in network byte order. The no-cookie marks make the kernel match by
    // address and port, without an earlier identity of the socket.
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr const*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        diag.reset();  // opened again by the next lookup
        return std::nullopt;
    }
    // Bounds the receives, interrupted ones included, so leftover answers cannot hold up the
    // caller; running out counts as finding no listener.
    constexpr int kRepliesRead = 8;
    for (int replies = 0; replies < kRepliesRead; ++replies) {
        // Aligned because the netlink header is read in place from this buffer.
        alignas(nlmsghdr) char reply[8192];
        auto const got = ::recv(diag.get(), reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        auto const* header = reinterpret_cast<nlmsghdr const*>(reply);
        if (!NLMSG_OK(header, static_cast<unsigned>(got))) break;
        if (header->nlmsg_seq != sequence) continue;
        // A reply of another type, such as the netlink error for a socket that does not exist,
        // ends the lookup with nothing.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        auto const* answer = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
        if (answer->idiag_state == TCP_LISTEN && answer->id.idiag_src[0] == htonl(INADDR_LOOPBACK) &&
            answer->id.idiag_sport == htons(port))
            return std::to_string(answer->idiag_inode);
        return std::nullopt;
    }
    return std::nullopt;
}

// An open socket shows up as a link reading like socket:[12345], the form `target` must have. A
// descriptor closed during the walk is skipped, and a directory that cannot be read counts as not
// holding the socket.
bool process_holds_socket(fs::path const& proc_entry, std::string const& target) {
    std::error_code error;
    for (fs::directory_iterator it(proc_entry / "fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code link_error;
        auto const link = fs::read_symlink(it->path(), link_error);
        if (!link_error && link.native() == target) return true;
    }
    return false;
}

std::optional<std::uint32_t> process_group_of(fs::path const& proc_entry) {
    auto const read = read_proc_file(proc_entry / "stat");
    if (!read) return std::nullopt;
    std::string const& text = *read;
    // The command name stands in parentheses and may itself contain spaces and parentheses, so the
    // fields are taken after the last one: "42 (a) b) S 1 40" leaves "S 1 40", which gives group
    // 40.
    auto const close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    std::uint32_t parent = 0, group = 0;
    if (!(rest >> state >> parent >> group)) return std::nullopt;
    return group;
}

// The children of a process, from each of its threads' "children" list.
std::vector<std::uint32_t> children_of(std::uint32_t pid) {
    std::vector<std::uint32_t> children;
    std::error_code error;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end; !error && it != end;
         it.increment(error)) {
        auto const read = read_proc_file(it->path() / "children");
        // A thread that ended during the walk is skipped, so the result is a snapshot and may lack
        // children.
        if (!read) continue;
        std::istringstream list(*read);
        std::uint32_t child = 0;
        while (list >> child)
            children.push_back(child);
    }
    return children;
}

// Whether `pid` or a process below it that is in its group holds the socket.
bool descendant_of_group_holds_socket(std::uint32_t pid, std::string const& target) {
    std::vector<std::uint32_t> pending{pid};
    // The walk is depth-first and looks at 256 processes at most, which bounds its cost in a large
    // tree.
    for (std::size_t looked = 0; !pending.empty() && looked < 256; ++looked) {
        auto const current = pending.back();
        pending.pop_back();
        fs::path const entry = fs::path("/proc") / std::to_string(current);
        // `pid` itself needs no group check. For the others, a group that could not be read
        // compares unequal, so they are not taken for members.
        if ((current == pid || process_group_of(entry) == pid) && process_holds_socket(entry, target)) return true;
        // Children are followed even below a process outside the group, since each process is
        // judged by its own group.
        auto const children = children_of(current);
        pending.insert(pending.end(), children.begin(), children.end());
    }
    return false;
}

}  // namespace

namespace {

// Whether the port's listener still belongs to the registered child: at once while it is the
// socket found to be the child's, else by the full look through /proc (the child may have opened
// a new one; a stranger may hold the port).
bool still_holds_listener(ProviderRuntimeProcess& record, std::uint32_t pid) {
    // A lookup that found nothing does not equal the stored inode, so it leads to the full look
    // and is not taken for a lost port.
    if (listening_inode_by_lookup(record.config.port, record.diag_socket) == record.listener_inode) return true;
    auto owned = owned_listener_inode(record.config.port, pid);
    if (!owned.has_value()) return false;
    // Remembering the new inode lets the next check succeed with the single lookup again.
    record.listener_inode = std::move(*owned);
    return true;
}

}  // namespace

void report_runtime_error(std::string_view kind, std::string_view message) {
    reports::report_runtime_error(kind, message);
}

bool listener_belongs_to_group(std::uint16_t port, std::uint32_t pid) {
    return owned_listener_inode(port, pid).has_value();
}

std::optional<std::string> owned_listener_inode(std::uint16_t port, std::uint32_t pid) {
    auto inode = listening_inode(port);
    if (!inode.has_value() || pid == 0) return std::nullopt;
    auto const target = fmt::format("socket:[{}]", *inode);
    // The listener is nearly always the runtime or below it, so look there before every process.
    if (descendant_of_group_holds_socket(pid, target)) return inode;
    std::error_code error;
    // Finds group members that the walk down from `pid` misses, such as one whose parent has
    // exited and left it to another process.
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        std::uint32_t number = 0;
        auto const [ptr, parse_error] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Process entries are all digits, and the parse must use up the whole name: "1234" passes,
        // "self" and "12x" do not.
        if (parse_error != std::errc() || ptr != name.data() + name.size()) continue;
        // The group is read only when the number differs, so the runtime itself is looked at even
        // if its stat file cannot be read.
        if (number != pid && process_group_of(it->path()) != pid) continue;
        if (process_holds_socket(it->path(), target)) return inode;
    }
    return std::nullopt;
}

// Returns 0 when the group, or failing that the process alone, could be signalled; the two sweeps
// around that do not affect the result. `pid` must not be 0, which kill would take for the
// caller's own group.
int kill_runtime_process_group(std::uint32_t pid) {
    // The runtime's reaper adopts what leaves its session: all of that is below it while it lives.
    (void)kill_descendants(static_cast<int>(pid));
    int status = ::kill(-static_cast<pid_t>(pid), SIGKILL);
    if (status != 0) status = ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The runtime leads a session of its own: agents that made groups of their own are in it.
    (void)kill_session(static_cast<int>(pid));
    return status;
}

void end_runtime_tree(Process& child) {
    // Once an exit status is recorded nothing is signalled, since the pid may by then belong to
    // another process. Otherwise the descendants and the session go before the child, while its
    // pid still leads to them.
    if (child.exit_status().has_value()) return;
    (void)kill_descendants(child.pid());
    (void)kill_session(child.pid());
    (void)child.kill();
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
    SpawnOptions options;
    options.program = "ps";
    options.args = {"-o", "ppid=", "-p", std::to_string(pid)};
    options.environment = Environment::current();
    auto output = run_and_capture(std::move(options));
    if (!output.has_value()) {
        supervisor_log().warn("[ProviderRuntime] parent_pid: `ps` failed for pid={}: {}", pid, output.error().message);
        return std::nullopt;
    }
    std::string_view text = output->stdout_text;
    // `ps` may pad the number and ends it with a newline: "  1234\n" is cut down to "1234".
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // from_chars does not accept a leading plus sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t parent = 0;
    auto const [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), parent);
    // Empty output, as for a pid that does not exist, and anything left over after the digits both
    // give no parent.
    if (text.empty() || error != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return parent;
}

// Climbs from `pid` one parent at a time, running `ps` for each step. With 300 below 200 below 100
// and ancestor 100, the first step finds 200 and the second finds 100, which gives true. A process
// is not its own descendant, and a parent that cannot be read gives false.
bool is_descendant_of(std::uint32_t pid, std::uint32_t ancestor) {
    std::uint32_t current = pid;
    for (int step = 0; step < 64; ++step) {
        auto const parent = parent_pid(current);
        if (!parent.has_value()) return false;
        if (*parent == ancestor) return true;
        // Pids 0 and 1 are the top of the tree, and a process named as its own parent would repeat
        // until the step limit. The ancestor is compared first, so 1 can still be matched as an
        // ancestor.
        if (*parent == 0 || *parent == 1 || *parent == current) return false;
        current = *parent;
    }
    return false;
}

ProviderRuntimeState::ProviderRuntimeState(RuntimeTimings timings, RuntimeLaunch launch)
    : m_timings(timings), m_launch(std::move(launch)) {}

ProviderRuntimeState::~ProviderRuntimeState() = default;

// Does not wait: while another task holds the lock the result is empty, just as when no config has
// been saved.
std::optional<ProviderRuntimeConfig> ProviderRuntimeState::last_config_for_testing() {
    auto guard = m_last_config_lock.try_lock();
    return guard.has_value() ? m_last_config : std::nullopt;
}

// stop calls this, so a runtime started after a deliberate stop begins with no restarts counted.
asio::awaitable<void> ProviderRuntimeState::rearm_restart_budget() {
    auto lock = m_restart_lock.lock();
    auto guard = co_await std::move(lock);
    m_restart_count = 0;
}

void ProviderRuntimeState::set_active_output_health(std::shared_ptr<ChildOutputHealth> health) {
    std::shared_ptr<ChildOutputHealth> previous;
    {
        std::lock_guard guard(m_health_lock);
        // The old object is moved out under the lock but released after it, so its destructor does
        // not run with m_health_lock held.
        previous = std::exchange(m_active_output_health, std::move(health));
    }
}

void ProviderRuntimeState::mark_active_output_close_expected() {
    std::shared_ptr<ChildOutputHealth> health;
    {
        std::lock_guard guard(m_health_lock);
        // The copied pointer keeps the object alive after the lock is dropped, even if another
        // thread replaces the active one before the flag is set.
        health = m_active_output_health;
    }
    if (health) health->close_expected = true;
}

// The caller must hold m_process_lock. This destroys the record, so references into m_process are
// dead afterwards.
void ProviderRuntimeState::discard_locked() {
    if (m_process.has_value()) end_runtime_tree(*m_process->child);
    m_process.reset();
    m_active_pid = 0;
    set_active_output_health(nullptr);
}

// Gives a config only after the runtime has answered a health probe and was found to own its port.
// The process lock is held across probing and starting, so concurrent callers queue up and the
// later ones find the first one's runtime instead of starting a second.
asio::awaitable<Result<ProviderRuntimeConfig>> ProviderRuntimeState::ensure_started(AppHandle& app) {
    if (shutdown_guard_engaged(app))
        co_return fail(ErrorKind::Unavailable, "Update in progress \u2014 provider runtime spawn refused");
    std::optional<ProviderRuntimeConfig> previous;
    {
        auto lock = m_last_config_lock.lock();
        auto guard = co_await std::move(lock);
        // This copy serves a start with no process on record; a recorded process's own config
        // replaces it below.
        previous = m_last_config;
    }
    auto lock = m_process_lock.lock();
    auto process_guard = co_await std::move(lock);
    auto executor = co_await asio::this_coro::executor;
    if (m_process.has_value()) {
        auto& record = *m_process;
        // Copied before any discard_locked call, which destroys what `record` refers to;
        // start_locked is still handed the old config.
        previous = record.config;
        auto const pid = static_cast<std::uint32_t>(record.child->pid());
        auto const status = check_child(*record.child);
        if (status.failed) {
            supervisor_log().warn("[ProviderRuntime] Failed checking existing process status: {}", status.error);
            discard_locked();
        } else if (status.exited.has_value()) {
            supervisor_log().warn("[ProviderRuntime] Existing process exited before reuse: {}",
                                  exit_text(*status.exited));
            discard_locked();
        } else {
            if (!record.probe_client) record.probe_client = CO_TRY(http::HttpClient::create(executor));
            auto const window_end = std::chrono::steady_clock::now() + m_timings.reuse_window;
            while (true) {
                // Looking for an exit before each probe means a dead runtime is replaced without
                // waiting out the window. A failed status check does not end the reuse here: the
                // probe decides.
                auto const during = check_child(*record.child);
                if (!during.failed && during.exited.has_value()) {
                    supervisor_log().warn(
                        "[ProviderRuntime] Existing process pid={} exited during the cached health check: {}", pid,
                        exit_text(*during.exited));
                    discard_locked();
                    break;
                }
                auto probe = check_provider_runtime_health_once(*record.probe_client, record.config,
                                                                m_timings.reuse_probe_timeout);
                bool const healthy = co_await std::move(probe);
                // A healthy answer alone is not enough, since another process may have taken the
                // port. On reuse there is no ready event, no new monitor and no change to
                // m_last_config.
                if (healthy && still_holds_listener(record, pid)) co_return record.config;
                // Tested after the probe, so at least one probe is made however short the window
                // is. With a 5s window, a probe that fails at 4.9s is followed by a pause and one
                // more.
                if (std::chrono::steady_clock::now() < window_end) {
                    auto pause = sleep_for(m_timings.reuse_probe_pause);
                    auto slept = co_await std::move(pause);
                    CO_TRY(std::move(slept));
                    continue;
                }
                supervisor_log().warn(
                    "[ProviderRuntime] Existing process pid={} answered no health probe for {}s; restarting on "
                    "pinned port {}",
                    pid, std::chrono::duration_cast<std::chrono::seconds>(m_timings.reuse_window).count(),
                    record.config.port);
                // Set ahead of the kill because the output pipes close when the process dies.
                if (record.output_health) record.output_health->close_expected = true;
                if (pid != 0) kill_runtime_process_group(pid);
                discard_locked();
                break;
            }
        }
    }
    auto started = start_locked(app, std::move(previous));
    auto config = co_await std::move(started);
    // Released before the follow-up steps, on failure too, so m_process_lock is not held while
    // waiting for the config and monitor locks.
    process_guard.unlock();
    if (!config.has_value()) co_return std::unexpected(std::move(config).error());
    {
        auto last_lock = m_last_config_lock.lock();
        auto guard = co_await std::move(last_lock);
        m_last_config = *config;
    }
    auto monitor = spawn_process_monitor(app);
    std::optional<TaskHandle> previous_monitor;
    {
        auto monitor_lock = m_monitor_lock.lock();
        auto guard = co_await std::move(monitor_lock);
        // The new handle goes in under the lock, so a stop that comes next cancels the new
        // monitor. The old one is cancelled only after the config is saved and the ready event is
        // out.
        previous_monitor = std::exchange(m_monitor_task, monitor);
    }
    (void)app.events().emit("provider-runtime://ready", provider_runtime_config_json(*config));
    if (previous_monitor.has_value()) previous_monitor->cancel();
    co_return *config;
}

// The caller must hold m_process_lock, with no process on record. An attempt that fails adds its
// reason to `failures` and changes the config for the next one; the first that succeeds fills in
// the record and returns its config.
asio::awaitable<Result<ProviderRuntimeConfig>> ProviderRuntimeState::start_locked(
    AppHandle& app, std::optional<ProviderRuntimeConfig> previous) {
    auto config = CO_TRY(startup_config_for_host(kRuntimeHost, previous));
    fs::path const node = m_launch.node.has_value() ? *m_launch.node : resolve_node_binary();
    fs::path script;
    if (m_launch.script.has_value()) {
        script = *m_launch.script;
    } else {
        script = CO_TRY(find_provider_runtime_mjs());
    }
    auto executor = app.runtime().executor();
    // One client serves the probes of all attempts and then moves into the record, where
    // ensure_started uses it for the reuse probes.
    std::shared_ptr<http::HttpClient> client = CO_TRY(http::HttpClient::create(executor));
    std::vector<std::string> failures;
    for (int attempt = 1; attempt <= kRuntimeStartAttempts; ++attempt) {
        // Attempts count from 1 and the deadlines from 0, so attempt_deadlines needs an entry for
        // each of the kRuntimeStartAttempts attempts.
        auto const deadline = m_timings.attempt_deadlines[attempt - 1];
        auto const deadline_seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        auto spawned = spawn_node_process(node, script, config.host, config.port, config.token);
        if (!spawned.has_value()) {
            supervisor_log().warn("[ProviderRuntime] Attempt {}/{} \u2014 spawn failed ({}), {}", attempt,
                                  kRuntimeStartAttempts, spawned.error().message, retry_note(attempt));
            failures.push_back(fmt::format("attempt {} spawn: {}", attempt, spawned.error().message));
            rebind_config_for_next_attempt(config, attempt);
            continue;
        }
        std::unique_ptr<Process> child = std::move(*spawned);
        auto const pid = static_cast<std::uint32_t>(child->pid());
        supervisor_log().info("[ProviderRuntime] Attempt {}/{} \u2014 spawned node={} pid={} port={} deadline={}s",
                              attempt, kRuntimeStartAttempts, node.string(), pid, config.port, deadline_seconds);
        auto health = pipe_child_output(executor, *child, config.token);
        std::optional<std::string> failure;
        std::optional<std::string> listener;
        bool warned_stranger = false;
        auto const give_up_at = std::chrono::steady_clock::now() + deadline;
        while (true) {
            auto const status = check_child(*child);
            if (status.failed) {
                failure = fmt::format("Failed checking provider runtime status: {}", status.error);
                break;
            }
            if (status.exited.has_value()) {
                failure = fmt::format("Provider runtime exited before becoming ready: {}", exit_text(*status.exited));
                break;
            }
            auto probe = check_provider_runtime_health_once(*client, config, m_timings.start_probe_timeout);
            bool const healthy = co_await std::move(probe);
            if (healthy) {
                // Only our own child gets the token: a stranger squatting on the port is not the runtime.
                listener = owned_listener_inode(config.port, pid);
                if (listener.has_value()) break;
                // An answer from a stranger does not fail the attempt at once: probing goes on
                // until the deadline, and the warning is given once per attempt.
                if (!warned_stranger) {
                    supervisor_log().warn(
                        "[ProviderRuntime] Port {} is answered by a process outside the runtime; not handing it the "
                        "token",
                        config.port);
                    warned_stranger = true;
                }
            }
            // Checked after the probe, so even a very short deadline allows one.
            if (std::chrono::steady_clock::now() >= give_up_at) {
                failure = fmt::format("Timed out waiting for provider runtime readiness after {}s.", deadline_seconds);
                break;
            }
            auto pause = sleep_for(m_timings.start_probe_pause);
            auto slept = co_await std::move(pause);
            CO_TRY(std::move(slept));
        }
        // Leaving the loop without a failure means that `listener` is set, which the record below
        // relies on when it dereferences it.
        if (failure.has_value()) {
            supervisor_log().warn("[ProviderRuntime] Attempt {}/{} failed ({}), {}", attempt, kRuntimeStartAttempts,
                                  *failure, retry_note(attempt));
            health->close_expected = true;
            (void)::kill(static_cast<pid_t>(pid), SIGKILL);
            child.reset();
            failures.push_back(fmt::format("attempt {}: {}", attempt, *failure));
            rebind_config_for_next_attempt(config, attempt);
            continue;
        }
        // Checked again before the child is recorded: a guard raised while it started would find no
        // runtime to kill.
        if (shutdown_guard_engaged(app)) {
            health->close_expected = true;
            (void)kill_runtime_process_group(pid);
            child.reset();
            co_return fail(ErrorKind::Unavailable, "Update in progress \u2014 provider runtime spawn refused");
        }
        // Kept beside the record for kill_sync, which uses this pid when it cannot get the process
        // lock.
        m_active_pid = pid;
        m_process = ProviderRuntimeProcess{
            .child = std::move(child),
            .config = config,
            .ready_at = std::chrono::steady_clock::now(),
            .output_health = health,
            .budget_rearmed = false,
            .probe_client = std::move(client),
            .listener_inode = std::move(*listener),
            .diag_socket = {},
        };
        set_active_output_health(health);
        co_return config;
    }
    // The reasons are joined in order, as in "attempt 1: x; attempt 2 spawn: y", so the final
    // error tells what happened to each attempt.
    std::string joined;
    for (auto const& text : failures)
        joined += (joined.empty() ? "" : "; ") + text;
    co_return fail(ErrorKind::Unavailable, fmt::format("Provider runtime failed to become ready after {} attempts: {}",
                                                       kRuntimeStartAttempts, joined));
}

asio::awaitable<Result<void>> ProviderRuntimeState::stop() {
    mark_active_output_close_expected();
    {
        auto monitor_lock = m_monitor_lock.lock();
        auto guard = co_await std::move(monitor_lock);
        // The monitor is cancelled before the runtime is signalled, so the cancel is already
        // requested when the process exits.
        if (auto task = std::exchange(m_monitor_task, std::nullopt)) task->cancel();
    }
    auto rearm = rearm_restart_budget();
    co_await std::move(rearm);
    auto lock = m_process_lock.lock();
    auto guard = co_await std::move(lock);
    m_active_pid = 0;
    // Taking the record out leaves m_process empty from here on, whichever way the function
    // returns. The lock stays held through the wait, so ensure_started cannot start a new runtime
    // while this one is still ending.
    auto record = std::exchange(m_process, std::nullopt);
    if (!record.has_value()) {
        set_active_output_health(nullptr);
        co_return Result<void>{};
    }
    if (record->output_health) record->output_health->close_expected = true;
    set_active_output_health(nullptr);
    auto const pid = static_cast<std::uint32_t>(record->child->pid());
    signal_group_or_pid(pid, SIGTERM);
    // The wait is short polls on the run-time, never a blocking wait on its thread. It lasts until
    // the whole session is gone, not only its leader: agents end after the runtime asked them to.
    auto const give_up_at = std::chrono::steady_clock::now() + m_timings.stop_grace;
    while (true) {
        auto status = record->child->peek_exit();
        // peek_exit leaves the exited leader's pid in place, so the pid still names the right
        // session when its members are counted.
        if (status.has_value() && status->has_value() && session_members(static_cast<int>(pid)).empty()) {
            (void)record->child->kill();
            co_return Result<void>{};
        }
        // A failed status check, the end of the grace period or a failed sleep all lead to the
        // forced kill below.
        if (!status.has_value() || std::chrono::steady_clock::now() >= give_up_at) break;
        auto pause = sleep_for(std::chrono::milliseconds(50));
        auto slept = co_await std::move(pause);
        if (!slept.has_value()) break;
    }
    // Below the runtime's reaper first: that is where what left the session still is.
    (void)kill_descendants(static_cast<int>(pid));
    signal_group_or_pid(pid, SIGKILL);
    (void)kill_session(static_cast<int>(pid));
    auto killed = record->child->kill();
    if (!killed.has_value()) {
        // A failed kill is an error only if the child is still there: one that has exited by
        // itself counts as stopped.
        auto status = record->child->try_wait();
        if (!(status.has_value() && status->has_value())) {
            co_return fail(ErrorKind::Internal,
                           fmt::format("Failed to stop provider runtime: {}", killed.error().message));
        }
    }
    co_return Result<void>{};
}

// Reads the state without starting anything. It waits for the process lock, so during a start it
// answers once that start has finished.
asio::awaitable<std::optional<ProviderRuntimeConfig>> ProviderRuntimeState::running_config() {
    auto lock = m_process_lock.lock();
    auto guard = co_await std::move(lock);
    if (!m_process.has_value()) co_return std::nullopt;
    auto status = m_process->child->try_wait();
    // A status that cannot be read is treated like an exit: the config is given out only for a
    // child known to be running.
    if (!status.has_value() || status->has_value()) co_return std::nullopt;
    co_return m_process->config;
}

// Kills a single process, and only one below the running runtime, because a pid that the page
// remembers may have passed to an unrelated process. Neither its group nor its children are
// signalled.
asio::awaitable<bool> ProviderRuntimeState::force_kill_session(std::uint32_t pid) {
    std::uint32_t runtime_pid = 0;
    {
        // The lock covers just the reading of the pid, so the `ps` runs of the ancestry walk do
        // not hold up other callers.
        auto lock = m_process_lock.lock();
        auto guard = co_await std::move(lock);
        if (m_process.has_value()) runtime_pid = static_cast<std::uint32_t>(m_process->child->pid());
    }
    if (runtime_pid == 0) {
        supervisor_log().warn("[ProviderRuntime] force-kill refused for pid={}: runtime not running", pid);
        co_return false;
    }
    if (pid == runtime_pid) {
        supervisor_log().warn("[ProviderRuntime] force-kill refused: pid={} is the provider runtime itself", pid);
        co_return false;
    }
    if (is_descendant_of(pid, runtime_pid)) {
        supervisor_log().info("[ProviderRuntime] force-killing agent session pid={} (runtime pid={})", pid,
                              runtime_pid);
        (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        // True means that the pid passed the check and was signalled; the result of kill is not
        // looked at.
        co_return true;
    }
    supervisor_log().warn(
        "[ProviderRuntime] force-kill refused: pid={} is not a descendant of provider runtime pid={} (possible PID "
        "reuse)",
        pid, runtime_pid);
    co_return false;
}

// The way to end the runtime from code that cannot await: locks are only tried, and the pauses
// block the calling thread. It clears the record when it gets the process lock and otherwise falls
// back on m_active_pid.
void ProviderRuntimeState::kill_sync() {
    mark_active_output_close_expected();
    // A busy monitor lock is not waited for; the kill below goes ahead either way.
    if (auto monitor_guard = m_monitor_lock.try_lock()) {
        if (auto task = std::exchange(m_monitor_task, std::nullopt)) task->cancel();
    }
    std::optional<AsyncMutex::Guard> process_guard;
    // Tries times pause bounds the wait: 10 tries with 20ms between them would give up after about
    // 200ms.
    for (int attempt = 0; attempt < m_timings.exit_kill_lock_tries; ++attempt) {
        process_guard = m_process_lock.try_lock();
        if (process_guard.has_value()) break;
        std::this_thread::sleep_for(m_timings.exit_kill_lock_pause);
    }
    if (process_guard.has_value()) {
        if (m_process.has_value()) {
            if (m_process->output_health) m_process->output_health->close_expected = true;
            auto const pid = static_cast<std::uint32_t>(m_process->child->pid());
            // A child with a recorded exit status is not signalled, since its pid may have been
            // reused, and 0 would mean the caller's own group.
            if (!m_process->child->exit_status().has_value() && pid != 0) {
                supervisor_log().info("[ProviderRuntime] Killing process on exit: pid={}", pid);
                kill_runtime_process_group(pid);
            }
        }
        m_process.reset();
        m_active_pid = 0;
        set_active_output_health(nullptr);
        return;
    }
    // The holder of the lock may be changing m_process, so the record is left alone and only the
    // atomic pid is used. Swapping in 0 means that a second call does not kill the same pid again.
    auto const recorded = m_active_pid.exchange(0);
    if (recorded != 0) {
        supervisor_log().warn(
            "[ProviderRuntime] Process lock held on exit; killing recorded runtime process group pid={}", recorded);
        kill_runtime_process_group(recorded);
    } else {
        supervisor_log().warn(
            "[ProviderRuntime] Could not acquire process lock on exit and no runtime pid is recorded; nothing to kill");
    }
    set_active_output_health(nullptr);
}

}  // namespace tavro::agents
