/*
 * Holds the running bridge child in one slot and writes single JSON lines to its standard input
 * under a time limit. A caller gets the shared input handle from the manager and passes it to
 * notify_supervisor, which encodes the value, takes the handle's lock and sends the blocking write
 * to the pool. Two locks are involved: the slot lock guards which child is current, and the
 * handle's own lock keeps lines from mixing. A line cut off partway marks the handle as torn, and
 * later writers that get the lock are then refused.
 */
#include "agent_threads/bridge_supervisor.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"

namespace tavro::agent_threads {

namespace {

constexpr std::string_view kNotAccepted = "Dadod bridge did not accept the message";

log::Logger& bridge_supervisor_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

// Torn: the deadline passed after part of the line went in.
enum class LineWrite { Written, TimedOut, Torn };

// Writes the whole line before the deadline, waiting for room in the pipe as needed. A line up to
// the pipe's atomic size goes in one piece or not at all.
Result<LineWrite> write_line_until(int fd, std::string const& line, std::chrono::steady_clock::time_point deadline) {
    // A bridge that closed its input must give EPIPE here, not a SIGPIPE that ends the program.
    sigset_t pipe_signal;
    // Keeps the mask the pool thread had before, so that it goes back unchanged to the next job on
    // that thread.
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocks the signal for this thread alone; other threads keep their own masks.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    struct RestoreMask {
        sigset_t* pipe_signal;
        sigset_t* previous;
        bool raised = false;
        ~RestoreMask() {
            // A blocked SIGPIPE stays pending and would be delivered as soon as the old mask
            // returns, so it is consumed first. The zero timeout keeps this from waiting when
            // nothing is pending.
            if (raised) {
                timespec zero{};
                while (sigtimedwait(pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            pthread_sigmask(SIG_SETMASK, previous, nullptr);
        }
    } restore{.pipe_signal = &pipe_signal, .previous = &previous};
    std::size_t written = 0;
    while (written < line.size()) {
        // The pipe may take just part of the line, so each round sends the rest from `written` on.
        // The write is tried before the deadline is looked at, so a line can still go in when the
        // time has already run out.
        ssize_t const n = ::write(fd, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Must be noted before the return on the next line, because the destructor reads it to
        // decide whether a signal has to be consumed.
        if (n < 0 && errno == EPIPE) restore.raised = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(ErrorKind::Io, std::strerror(errno));
        // Rounds down to whole milliseconds, so less than one millisecond left counts as none.
        // With 10 bytes to send, running out after 4 gives Torn and running out after 0 gives
        // TimedOut.
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return written > 0 ? LineWrite::Torn : LineWrite::TimedOut;
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        // A poll that times out or is interrupted goes round again: the write gets one more try,
        // and the time check above ends the loop.
        int const ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return fail(ErrorKind::Io, std::strerror(errno));
        // If the pipe reports both an error and room, the next write finds out the exact cause.
        if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP)) != 0 && (waiting.revents & POLLOUT) == 0) {
            return fail(ErrorKind::Io, "the bridge closed its standard input");
        }
    }
    return LineWrite::Written;
}

Error not_accepted() {
    bridge_supervisor_log().warn("[DadodBridge] Timed out writing supervisor notification");
    return Error{std::string(kNotAccepted), ErrorKind::Timeout, {}};
}

}  // namespace

BridgeStdin::BridgeStdin(UniqueFd write_end) : fd(std::move(write_end)) {
    // Non-blocking mode makes a full pipe answer EAGAIN, which is what lets write_line_until wait
    // in poll with a limit instead of hanging in write.
    if (fd) (void)set_nonblocking(fd.get());
}

DadodBridgeManager::DadodBridgeManager() = default;
DadodBridgeManager::~DadodBridgeManager() = default;

boost::asio::awaitable<Result<void>> DadodBridgeManager::adopt(std::unique_ptr<Process> child) {
    // Checked before the slot is touched, so a child without a pipe is refused and whatever the
    // slot holds stays there.
    UniqueFd write_end = child->take_stdin();
    if (!write_end) co_return fail(ErrorKind::InvalidInput, "the bridge child has no standard-input pipe");
    auto guard = co_await m_slot_lock.lock();
    m_slot =
        BridgeChild{.process = std::move(child), .stdin_handle = std::make_shared<BridgeStdin>(std::move(write_end))};
    co_return Result<void>{};
}

boost::asio::awaitable<bool> DadodBridgeManager::process_exists() {
    auto guard = co_await m_slot_lock.lock();
    // A child that has exited but still sits in the slot answers no here, although running_stdin
    // would still hand out its handle.
    co_return m_slot.has_value() && m_slot->process && !m_slot->process->exit_status().has_value();
}

boost::asio::awaitable<Result<std::shared_ptr<BridgeStdin>>> DadodBridgeManager::running_stdin() {
    auto guard = co_await m_slot_lock.lock();
    if (!m_slot) co_return fail(ErrorKind::NotFound, std::string(kBridgeNotRunning));
    // Hands out shared ownership, so a writer can finish with the handle after take() has emptied
    // the slot.
    co_return m_slot->stdin_handle;
}

boost::asio::awaitable<std::optional<BridgeChild>> DadodBridgeManager::take() {
    auto guard = co_await m_slot_lock.lock();
    // A moved-from optional still counts as holding a value, so the slot is explicitly set to
    // empty.
    std::optional<BridgeChild> child = std::exchange(m_slot, std::nullopt);
    co_return child;
}

boost::asio::awaitable<Result<void>> notify_supervisor(Runtime& runtime, std::shared_ptr<BridgeStdin> handle,
                                                       nlohmann::json value, std::chrono::milliseconds limit) {
    // The deadline is fixed before the wait for the lock, so waiting and writing share it: with a
    // limit of 500 ms, 200 ms spent on the lock leaves about 300 ms for the write.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    try {
        // Compact output escapes line breaks inside strings, so the newline added below is the
        // only one and ends the message. The strict handler throws on invalid UTF-8 instead of
        // altering the text.
        line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (std::exception const&) {
        bridge_supervisor_log().warn("[DadodBridge] Failed to encode supervisor notification");
        co_return fail(ErrorKind::InvalidInput, "Failed to encode supervisor notification");
    }
    line.push_back('\n');

    auto locking = with_timeout(handle->lock.lock_cancellable(), limit);
    auto locked = co_await std::move(locking);
    if (!locked) {
        if (locked.error().kind == ErrorKind::Timeout) co_return std::unexpected(not_accepted());
        co_return fail(std::move(locked).error());
    }
    // Tested after the lock is held, because the writer ahead in the queue may have been the one
    // that tore the line.
    if (handle->torn.load()) {
        bridge_supervisor_log().warn("[DadodBridge] {}", kBridgeStdinTorn);
        co_return fail(ErrorKind::Io, std::string(kBridgeStdinTorn));
    }
    int const fd = handle->fd.get();
    // Captures `line` by reference, which holds because this coroutine stays suspended, with its
    // frame alive, until the job is done. `locked` keeps the lock for the same time.
    auto job = [fd, &line, deadline]() -> Result<LineWrite> {
        if (fd < 0) return fail(ErrorKind::Io, "the bridge has no standard input");
        return write_line_until(fd, line, deadline);
    };
    auto writing = run_blocking(runtime, job);
    auto wrote = co_await std::move(writing);
    if (!wrote) {
        bridge_supervisor_log().warn("[DadodBridge] Failed to write supervisor notification: {}",
                                     wrote.error().message);
        co_return fail(ErrorKind::Io, "Failed to write supervisor notification: " + wrote.error().message);
    }
    // Set while the lock is still held, so the next writer is certain to see it. The caller gets
    // the same timeout error as for a line that never went in.
    if (*wrote == LineWrite::Torn) {
        handle->torn.store(true);
        bridge_supervisor_log().warn("[DadodBridge] A notification was cut short; the bridge's input is torn");
    }
    if (*wrote != LineWrite::Written) co_return std::unexpected(not_accepted());
    co_return Result<void>{};
}

}  // namespace tavro::agent_threads
