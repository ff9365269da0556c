#include "runs/setup_runner.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "core/wake_fd.hpp"
#include "runs/git_runner.hpp"

namespace tavro::runs {
namespace {

using SetupClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSetupPollInterval{10};
// After the group was killed, processes that left it may still hold a pipe: they get this long,
// then the readers give up on them.
constexpr std::chrono::milliseconds kSetupAfterKillGrace{500};

// The shell between us and the command: a watchdog in the group reads a pipe whose only writer is
// this process and kills the whole group once it reads the end (we died, however); the command
// then replaces the shell with standard input /dev/null, the watchdog's descriptor closed.
constexpr char kSetupWatchdogShell[] =
    "exec 3<&0 </dev/null\n"
    "( read -r _ <&3; kill -KILL 0 ) >/dev/null 2>&1 &\n"
    "exec /bin/sh -c \"$1\" 3<&-\n";

std::uint64_t setup_elapsed_ms(SetupClock::time_point start) {
    auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(SetupClock::now() - start);
    return spent.count() < 0 ? 0 : static_cast<std::uint64_t>(spent.count());
}

// The last `limit` bytes of a stream, kept while it is read: memory stays bounded whatever the
// command writes.
class SetupStreamTail {
public:
    explicit SetupStreamTail(std::size_t limit) : m_limit(limit) {}
    void append(std::string_view bytes) {
        if (bytes.size() >= m_limit) {
            m_bytes.assign(bytes.substr(bytes.size() - m_limit));
            return;
        }
        m_bytes.append(bytes);
        // Compacted only past twice the limit, so a chatty stream costs one move per limit bytes.
        if (m_bytes.size() > 2 * m_limit) m_bytes.erase(0, m_bytes.size() - m_limit);
    }
    std::string take() {
        if (m_bytes.size() > m_limit) m_bytes.erase(0, m_bytes.size() - m_limit);
        return std::move(m_bytes);
    }

private:
    std::size_t m_limit;
    std::string m_bytes;
};

// The two reader threads and what they read; the runner waits for them with a deadline and can
// make them give up (the wake) when something outside the group keeps a pipe open.
class SetupOutputReaders {
public:
    SetupOutputReaders(WakeFd wake, UniqueFd out, UniqueFd err) : m_wake(std::move(wake)) {
        start(0, std::move(out));
        start(1, std::move(err));
    }
    SetupOutputReaders(SetupOutputReaders const&) = delete;
    SetupOutputReaders& operator=(SetupOutputReaders const&) = delete;
    ~SetupOutputReaders() {
        m_wake.wake();
        for (auto& thread : m_threads) {
            if (thread.joinable()) thread.join();
        }
    }

    // True when both readers reached the end of their stream in time.
    bool wait_until(SetupClock::time_point deadline) {
        std::unique_lock lock(m_lock);
        return m_done.wait_until(lock, deadline, [&] { return m_finished == m_threads.size(); });
    }
    // Standard output then standard error; readers still waiting are made to give up first.
    std::string collect() {
        m_wake.wake();
        for (auto& thread : m_threads) {
            if (thread.joinable()) thread.join();
        }
        return m_tails[0].take() + m_tails[1].take();
    }

private:
    void start(std::size_t index, UniqueFd fd) {
        try {
            m_threads[index] = std::thread([this, index, fd = std::move(fd)]() mutable { pump(index, std::move(fd)); });
        } catch (std::system_error const&) {
            // Without its thread the stream contributes nothing and is not waited for.
            std::lock_guard guard(m_lock);
            ++m_finished;
        }
    }

    void pump(std::size_t index, UniqueFd fd) {
        std::array<char, 64 * 1024> buffer{};
        if (fd) {
            while (true) {
                auto read = read_unless_woken(fd.get(), std::span<char>(buffer), m_wake);
                if (!read || *read == 0) break;
                m_tails[index].append(std::string_view(buffer.data(), *read));
            }
        }
        fd.reset();
        std::lock_guard guard(m_lock);
        ++m_finished;
        m_done.notify_all();
    }

    WakeFd m_wake;
    std::array<SetupStreamTail, 2> m_tails{SetupStreamTail(kOutputTailBytes), SetupStreamTail(kOutputTailBytes)};
    std::array<std::thread, 2> m_threads;
    std::mutex m_lock;
    std::condition_variable m_done;
    std::size_t m_finished = 0;  // under m_lock
};

SetupResult setup_not_started(std::string const& command, std::string const& description,
                              SetupClock::time_point start) {
    return SetupResult{.command = command,
                       .output_tail = output_tail_of(description),
                       .duration_ms = setup_elapsed_ms(start),
                       .exit_code = -1};
}

}  // namespace

std::string output_tail_of(std::string_view bytes, std::size_t limit) {
    if (bytes.size() > limit) bytes.remove_prefix(bytes.size() - limit);
    return unicode::to_valid_utf8(bytes);
}

SetupResult run_setup_script(std::filesystem::path const& root, std::string const& command,
                             std::optional<std::string> const& search_path, std::chrono::milliseconds time_limit,
                             std::chrono::milliseconds drain_limit, std::shared_ptr<SetupStop const> const& stop) {
    auto const start = SetupClock::now();
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", kSetupWatchdogShell, "sh", command};
    options.working_directory = root;
    options.environment = Environment::current();
    if (search_path) options.environment.set("PATH", *search_path);
    // The watchdog's pipe; the command itself reads /dev/null, so asking for input ends at once.
    options.standard_input = Stdio::pipe();
    options.standard_output = Stdio::pipe();
    options.standard_error = Stdio::pipe();

    auto wake = WakeFd::create();
    if (!wake) return setup_not_started(command, wake.error().message, start);
    auto spawned = Process::spawn(std::move(options));
    if (!spawned) return setup_not_started(command, start_failure_text(spawned.error()), start);
    auto& child = **spawned;
    SetupOutputReaders readers(std::move(*wake), child.take_stdout(), child.take_stderr());

    auto const deadline = SetupClock::now() + time_limit;
    std::int32_t exit_code = -1;
    bool timed_out = false;
    bool stopped = false;
    while (true) {
        // Peeked, not reaped: the group id stays ours until the end, so killing it stays safe.
        auto peeked = child.peek_exit();
        if (!peeked) {
            (void)child.kill();
            (void)readers.wait_until(SetupClock::now() + drain_limit);
            auto collected = readers.collect();
            collected += peeked.error().message;
            return SetupResult{.command = command,
                               .output_tail = output_tail_of(collected),
                               .duration_ms = setup_elapsed_ms(start),
                               .exit_code = -1};
        }
        if (*peeked) {
            exit_code = (*peeked)->code().value_or(-1);
            break;
        }
        if (stop && stop->stopped()) {
            (void)child.signal_group(SIGKILL);
            (void)child.kill();
            stopped = true;
            break;
        }
        if (SetupClock::now() >= deadline) {
            (void)child.signal_group(SIGKILL);
            (void)child.kill();
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(kSetupPollInterval);
    }

    // A background child that keeps a pipe open would hold the readers (and this blocking-pool
    // thread) for ever: after the drain limit its group is killed, and after a short grace the
    // readers stop waiting for whatever left the group.
    if (!readers.wait_until(SetupClock::now() + drain_limit)) {
        (void)child.signal_group(SIGKILL);
        (void)readers.wait_until(SetupClock::now() + kSetupAfterKillGrace);
    }
    auto collected = readers.collect();
    // What the command left behind in its group does not outlive the run.
    (void)child.kill();
    if (timed_out) collected += fmt::format("\nsetup timed out after {} ms", time_limit.count());
    if (stopped) collected += kSetupStoppedNote;
    return SetupResult{.command = command,
                       .output_tail = output_tail_of(collected),
                       .duration_ms = setup_elapsed_ms(start),
                       .exit_code = exit_code};
}

std::shared_ptr<SetupStop const> RunSetupStops::for_run(std::string const& run_id) {
    std::lock_guard guard(m_lock);
    if (m_all_stopped) {
        auto stopped = std::make_shared<SetupStop>();
        stopped->stop();
        return stopped;
    }
    auto& slot = m_runs[run_id];
    if (!slot) slot = std::make_shared<SetupStop>();
    return slot;
}

void RunSetupStops::stop_run(std::string const& run_id) {
    std::lock_guard guard(m_lock);
    auto found = m_runs.find(run_id);
    if (found == m_runs.end()) return;
    found->second->stop();
    m_runs.erase(found);
}

void RunSetupStops::stop_all() {
    std::lock_guard guard(m_lock);
    m_all_stopped = true;
    for (auto& [run_id, stop] : m_runs)
        stop->stop();
    m_runs.clear();
}

std::optional<std::string> default_setup_script(std::filesystem::path const& root) {
    std::error_code error;
    if (std::filesystem::is_regular_file(root / "package.json", error)) return "pnpm install --prefer-offline";
    if (std::filesystem::is_regular_file(root / "Cargo.toml", error)) return "cargo fetch";
    return std::nullopt;
}

}  // namespace tavro::runs
