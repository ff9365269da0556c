/*
 * Runs each terminal buffer as a child process on a PTY and keeps the table of them. A new buffer
 * gets three detached threads: the reader feeds output into the grid, the publisher sends grid
 * changes as events at a fixed pace, and the writer hands queued input to the PTY. Threads and
 * table share the boxes through shared_ptr, so a record can go while its threads still run; the
 * instance id tells them whether the buffer id still means their program. Where the table lock and
 * a screen or child lock are both needed, the table lock is taken first. When the output ends, the
 * reader closes the input, reaps the child, waits for the last diff and then reports the exit.
 */
#include "terminals/terminal_buffers.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/breakable_mutex.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/pty.hpp"
#include "core/spawn_env.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "terminals/agent_descriptors.hpp"
#include "terminals/session_capture.hpp"

namespace tavro::terminals {
namespace {

// The most that one read takes from the PTY; longer output comes in several rounds, each with its
// own turn at the screen lock.
constexpr std::size_t kTerminalReadChunk = 8192;
// At most about 60 passes a second. Output that arrives between two passes gathers in the grid and
// leaves as one diff.
constexpr auto kTerminalPublishInterval = std::chrono::milliseconds(16);
constexpr std::string_view kTerminalLockBroken = "lock broken by an earlier holder";
// Input not yet taken by the program, per buffer: a paste far larger than any terminal takes.
constexpr std::size_t kTerminalInputLimit = std::size_t{4} << 20;

log::Logger& terminal_buffers_log() {
    static auto& instance = log::get("terminal");
    return instance;
}

// This is the GNU form of strerror_r: it returns the text and may leave `buffer` unused, so the
// return value is what has to be read.
std::string terminal_errno_text(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Goes through the enum's JSON tag table from the front; a value without a tag gives an empty
// name.
template <class E>
std::string_view terminal_tag(E value) {
    for (auto const& [tag_value, name] : JsonEnum<E>::kTags) {
        if (tag_value == value) return name;
    }
    return {};
}

// What a broken table lock becomes in the methods that can return an error. Those that return an
// optional or a bool give none or false instead.
std::unexpected<Error> terminal_table_poisoned() {
    return fail(std::string("Terminal state mutex poisoned: ") + std::string(kTerminalLockBroken));
}

// Keeps the grid and its lock together, since the reader feeds the grid, the publisher drains it
// and callers of TerminalState read or resize it, all from different threads.
struct TerminalScreenBox {
    BreakableMutex lock;
    TerminalGrid grid;
    TerminalScreenBox(std::uint16_t rows, std::uint16_t cols) : grid(rows, cols) {}
};

// The program's input, in the order it was given. Callers only append under the lock; the
// buffer's writer thread hands the bytes to the PTY and is the one that waits, without the lock,
// while the program reads nothing. Bytes the PTY has not taken yet count towards the limit.
struct TerminalWriterBox {
    BreakableMutex lock;
    // A clone of the PTY master of its own, apart from the one the reader holds and closes.
    UniqueFd fd;
    std::string queued{};
    // Size of the chunk that the writer thread has taken out of `queued` and is writing now; 0
    // between writes.
    std::size_t in_flight = 0;
    // The system's text of the write that failed, or of the end of the output: no input goes
    // in any more.
    std::optional<std::string> failure{};
    // Set once, when the output has ended; the writer thread leaves when it sees it.
    bool closed = false;
    // Raised after each change the writer thread has to notice. Being a counter and not a flag, it
    // also shows a change made between the thread's look at the queue and its wait.
    std::atomic<std::uint64_t> wakes{0};
};

// Appends `bytes` for the writer thread: a full queue refuses them whole, a closed one with the
// system's text.
Result<void> terminal_queue_input(TerminalWriterBox& writer, std::string_view bytes) {
    {
        auto guard = writer.lock.lock();
        if (!guard) return fail(std::string("Terminal writer mutex poisoned: ") + std::string(kTerminalLockBroken));
        // The kind Io lets callers tell a dead terminal from a full queue; they put their own
        // words before this one and pass the other on unchanged.
        if (writer.failure) return fail(*writer.failure, ErrorKind::Io);
        std::size_t const waiting = writer.queued.size() + writer.in_flight;
        // Compares with the room left instead of adding up, so a huge size cannot overflow, and
        // the min keeps the room from going below zero. With 4194300 bytes waiting out of 4194304,
        // four more bytes fit and five are refused whole.
        if (bytes.size() > kTerminalInputLimit - std::min(waiting, kTerminalInputLimit)) {
            return fail(fmt::format("Terminal input is backed up: the program has not read {} bytes yet, and "
                                    "{} more would pass the limit of {} bytes",
                                    waiting, bytes.size(), kTerminalInputLimit),
                        ErrorKind::Unavailable);
        }
        writer.queued.append(bytes);
    }
    // Has to follow the append: the thread it wakes must find the bytes in the queue.
    writer.wakes.fetch_add(1);
    writer.wakes.notify_one();
    return {};
}

// No more input once the output has ended; wakes the writer thread so that it ends.
void terminal_close_input(TerminalWriterBox& writer, std::string failure) {
    {
        auto guard = writer.lock.lock();
        if (guard) {
            writer.closed = true;
            // The text of an earlier failed write is kept, as it names the first cause.
            if (!writer.failure) writer.failure = std::move(failure);
            writer.queued.clear();
        }
    }
    // Done even when the lock is broken: the writer thread then wakes, gets no guard and ends
    // instead of sleeping on.
    writer.wakes.fetch_add(1);
    writer.wakes.notify_one();
}

// The reader thread waits for the child while other callers kill or poll it; the lock makes them
// take turns.
struct TerminalChildBox {
    BreakableMutex lock;
    std::unique_ptr<PtyChild> child{};
};

// The table's record of one program. Moving it out of the table ends the buffer for callers, while
// the threads go on with their own references to the boxes until they finish.
struct TerminalProcess {
    // New for each spawn, also when a restart keeps the buffer's id. Threads compare it before
    // they change the record.
    std::string instance_id{};
    TerminalBufferInfo info{};
    // Printable input sent since the last line end, for the resumable rule of Claude Code.
    bool pending_input = false;
    std::shared_ptr<TerminalScreenBox> screen{};
    std::shared_ptr<TerminalWriterBox> writer{};
    std::shared_ptr<TerminalChildBox> child{};
};

// Kills and reaps, unless the child's lock is broken.
void terminal_kill_and_wait(TerminalChildBox& box) {
    // One guard covers both calls, so no other holder of the lock can reap the child between the
    // kill and the wait.
    auto guard = box.lock.lock();
    if (!guard || !box.child) return;
    (void)box.child->kill();
    (void)box.child->wait();
}

// pthread_setname_np refuses a longer name outright instead of cutting it. After the cut the names
// are "terminal-input-", "terminal-diff-" with one character of the id, and "terminal-reader".
void terminal_name_thread(std::string name) {
    // The kernel keeps 15 characters of a thread's name.
    if (name.size() > 15) name.resize(15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

// Takes the whole queue in one swap, writes it without the lock and then books the result. As the
// buffer's one writer it keeps input in the order it was queued. It ends on a closed input, a
// failed write or a broken lock.
void terminal_run_writer(std::shared_ptr<TerminalWriterBox> const& writer, std::string const& buffer_id) {
    terminal_name_thread("terminal-input-" + buffer_id);
    while (true) {
        std::string chunk;
        std::uint64_t seen = 0;
        {
            auto guard = writer->lock.lock();
            if (!guard || writer->closed || writer->failure) return;
            chunk.swap(writer->queued);
            // Set under the same guard as the swap, so terminal_queue_input sees the same total
            // before and after the chunk changes hands.
            writer->in_flight = chunk.size();
            // Read while the queue is still locked. Input appended later raises the counter past
            // `seen`, so the wait below returns at once instead of sleeping with bytes in the
            // queue.
            seen = writer->wakes.load();
        }
        if (chunk.empty()) {
            // Waking without new input does no harm: the loop looks at the queue again and goes
            // back to waiting.
            writer->wakes.wait(seen);
            continue;
        }
        // Blocks while the program's input is full; that holds up nobody but this thread.
        auto written = write_to_terminal(writer->fd.get(), chunk);
        auto guard = writer->lock.lock();
        if (!guard) return;
        writer->in_flight = 0;
        if (!written) {
            // From here on terminal_queue_input refuses input with this text. What was queued
            // during the failed write is thrown away, because no thread is left to write it.
            writer->failure = written.error().message;
            writer->queued.clear();
            return;
        }
    }
}

}  // namespace

// The part of the state that the reader and publisher threads may still need after TerminalState
// is gone; each of them holds a shared_ptr to it.
struct TerminalState::Shared {
    BreakableMutex table_lock;
    // Keyed by buffer id and guarded by table_lock. A program that has ended keeps its record,
    // marked Exited, until the record is taken out by a kill, a restart, the removal of its
    // profile or kill_all.
    std::unordered_map<std::string, TerminalProcess> table{};

    // Emitting takes it shared; the state's end takes it exclusively once, so that no thread
    // emits after the state (and so the application's emitter) is gone.
    std::shared_mutex emit_gate{};
    // Written under the exclusive gate and read under the shared one.
    bool quiet = false;
    // Not owned. It is used inside the gate while `quiet` is false, since the emitter may be gone
    // afterwards.
    EventEmitter* events;

    // Not changed after construction, so it is read without a lock.
    std::filesystem::path data_dir{};
    // Held over a whole read, change and write of the descriptor file, so that two updates cannot
    // overwrite each other.
    std::mutex descriptor_lock{};

    Shared(EventEmitter& emitter, std::filesystem::path dir) : events(&emitter), data_dir(std::move(dir)) {}

    // The gate stays held through the emit call, which makes the destructor wait for an event that
    // is under way.
    void emit(std::string_view name, nlohmann::ordered_json const& payload) {
        std::shared_lock gate(emit_gate);
        if (quiet) return;
        (void)events->emit(name, payload);
    }
    void emit_text(std::string_view name, std::string const& payload_text) {
        std::shared_lock gate(emit_gate);
        if (quiet) return;
        (void)events->emit_text(name, payload_text);
    }

    // A broken lock counts as "no". The answer holds for the moment of the call, so code that goes
    // on to change the record checks again under its own lock, as sync_title_to_buffer does.
    bool is_current(std::string_view buffer_id, std::string_view instance_id) {
        auto guard = table_lock.lock();
        if (!guard) return false;
        auto found = table.find(std::string(buffer_id));
        return found != table.end() && found->second.instance_id == instance_id;
    }
};

namespace {

// Shared by one buffer's reader and publisher. `running` goes from true to false once, `changed`
// is raised by the reader after each chunk and cleared by the publisher.
struct TerminalThreadFlags {
    std::atomic<bool> running{true};
    std::atomic<bool> changed{false};
    // Set by the publisher after its final pass, so that the exit report follows the last diff.
    std::atomic<bool> published_last{false};
};

// A missing or empty title leaves the present one in place, and updated_at moves only when the
// text really differs.
void sync_title_to_buffer(TerminalState::Shared& shared, std::string const& buffer_id, std::string const& instance_id,
                          std::optional<std::string> const& title) {
    if (!title || title->empty()) return;
    auto guard = shared.table_lock.lock();
    if (!guard) return;
    auto found = shared.table.find(buffer_id);
    // A restart may have given the id to a new program since the diff was drained; the old
    // program's title must not land there.
    if (found == shared.table.end() || found->second.instance_id != instance_id) return;
    if (found->second.info.title == *title) return;
    found->second.info.title = *title;
    found->second.info.updated_at = unix_millis();
}

// One pass of the publisher: false when nothing went out.
void terminal_publish_once(TerminalState::Shared& shared, TerminalThreadFlags& flags, TerminalScreenBox& screen,
                           std::string const& buffer_id, std::string const& instance_id) {
    // The mark is cleared before the grid is drained. Output that arrives in between raises it
    // again and costs at most one empty pass; clearing it afterwards could wipe out the mark of
    // output not yet drained.
    if (!flags.changed.exchange(false)) return;
    GridDiff diff;
    {
        auto guard = screen.lock.lock();
        if (!guard) return;
        // Just the drain happens under the screen lock. The event text is built and sent after it,
        // so the reader can go on feeding meanwhile.
        diff = screen.grid.drain_diff();
    }
    if (diff.empty()) return;
    // Changes from a program that was killed or replaced are dropped here, since the id may mean
    // another program by now.
    if (!shared.is_current(buffer_id, instance_id)) return;
    sync_title_to_buffer(shared, buffer_id, instance_id, diff.title);
    shared.emit_text(kGridDiffEvent, grid_diff_event_text(buffer_id, diff));
}

// Each thread owns its arguments: std::thread keeps its own copies for the thread's life.
void terminal_run_publisher(std::shared_ptr<TerminalState::Shared> const& shared,
                            std::shared_ptr<TerminalThreadFlags> const& flags,
                            std::shared_ptr<TerminalScreenBox> const& screen, std::string const& buffer_id,
                            std::string const& instance_id) {
    terminal_name_thread("terminal-diff-" + buffer_id);
    // Output that comes during the last sleep is not lost: the reader clears `running` after its
    // last `changed`, and one more pass follows the loop.
    while (flags->running.load()) {
        std::this_thread::sleep_for(kTerminalPublishInterval);
        terminal_publish_once(*shared, *flags, *screen, buffer_id, instance_id);
    }
    // The last output of a program that ended still goes out.
    terminal_publish_once(*shared, *flags, *screen, buffer_id, instance_id);
    flags->published_last.store(true);
    flags->published_last.notify_all();
}

// Owns `master`, a clone of its own, so no other thread closes the descriptor during a read. The
// loop ends at end of file or on any error but EINTR; on Linux the master reports EIO once nobody
// holds the other side open.
void terminal_run_reader(std::shared_ptr<TerminalState::Shared> const& shared,
                         std::shared_ptr<TerminalThreadFlags> const& flags,
                         std::shared_ptr<TerminalScreenBox> const& screen,
                         std::shared_ptr<TerminalWriterBox> const& writer, UniqueFd master,
                         std::string const& buffer_id, std::string const& instance_id) {
    terminal_name_thread("terminal-reader-" + buffer_id);
    std::string buffer(kTerminalReadChunk, '\0');
    while (true) {
        ssize_t const got = ::read(master.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string replies;
        {
            auto guard = screen->lock.lock();
            // With a broken screen lock the output is still read and thrown away, so the program
            // does not get stuck on a full terminal.
            if (guard) {
                screen->grid.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                replies = screen->grid.take_replies();
            }
        }
        // Queued behind the input: a program that does not read cannot stop its output being read.
        if (!replies.empty()) {
            if (auto queued = terminal_queue_input(*writer, replies); !queued)
                terminal_buffers_log().warn("[terminal] Reply to the program dropped: {}", queued.error().message);
        }
        // Raised after the feed, so a publisher that sees the mark finds this chunk in the grid.
        flags->changed.store(true);
    }
    // Comes after the last `changed`, which lets the publisher's final pass pick up the last
    // output.
    flags->running.store(false);
    // Later writes to the buffer fail with the system's text for EIO, and the writer thread is
    // woken so that it can end.
    terminal_close_input(*writer, terminal_errno_text(EIO));
    master.reset();

    std::shared_ptr<TerminalChildBox> child{};
    {
        auto guard = shared->table_lock.lock();
        if (!guard) return;
        auto found = shared->table.find(buffer_id);
        // Waits only for a running record of this same instance. A record taken out by kill or
        // restart is reaped there.
        if (found != shared->table.end() && found->second.instance_id == instance_id &&
            found->second.info.status == TerminalStatus::Running) {
            child = found->second.child;
        }
    }
    if (child) {
        auto guard = child->lock.lock();
        // A program may close its terminal and run on, so this wait can be long; the table lock
        // has been released before it.
        if (guard && child->child) (void)child->child->wait();
    }
    // Blocks while the value is still false and returns at once when the publisher is already
    // done.
    flags->published_last.wait(false);
    {
        auto guard = shared->table_lock.lock();
        if (!guard) return;
        // Looked up again because the table was unlocked during both waits. If kill took the
        // running record meanwhile, it sends the exit event itself, and returning here keeps the
        // exit from being reported twice.
        auto found = shared->table.find(buffer_id);
        if (found == shared->table.end() || found->second.instance_id != instance_id ||
            found->second.info.status != TerminalStatus::Running) {
            return;
        }
        // Marked before the event goes out: a kill that comes now finds Exited and sends no second
        // event.
        found->second.info.status = TerminalStatus::Exited;
        found->second.info.updated_at = unix_millis();
    }
    nlohmann::ordered_json event;
    event["bufferId"] = buffer_id;
    shared->emit(kExitEvent, event);
}

// Starts the publisher, the writer and then the reader, which takes over `master`. When a start
// fails, the threads already running are told to end through their shared flags; removing the
// record and ending the child is left to the caller.
Result<void> spawn_reader_thread(std::shared_ptr<TerminalState::Shared> const& shared, std::string const& buffer_id,
                                 std::string const& instance_id, UniqueFd master,
                                 std::shared_ptr<TerminalScreenBox> const& screen,
                                 std::shared_ptr<TerminalWriterBox> const& writer) {
    auto flags = std::make_shared<TerminalThreadFlags>();
    // The std::thread constructor throws system_error when the system gives no thread; here that
    // becomes an ordinary error result.
    try {
        std::thread(terminal_run_publisher, shared, flags, screen, buffer_id, instance_id).detach();
    } catch (std::system_error const& error) {
        return fail(error.what());
    }
    try {
        std::thread(terminal_run_writer, writer, buffer_id).detach();
    } catch (std::system_error const& error) {
        // Stops the publisher already started; it makes its last pass and ends.
        flags->running.store(false);
        return fail(error.what());
    }
    try {
        std::thread(terminal_run_reader, shared, flags, screen, writer, std::move(master), buffer_id, instance_id)
            .detach();
    } catch (std::system_error const& error) {
        flags->running.store(false);
        // The writer thread may be asleep on an empty queue by now, so closing the input is what
        // wakes and ends it.
        terminal_close_input(*writer, error.what());
        return fail(error.what());
    }
    return {};
}

// Blank text counts as not given: a command of spaces starts the plain shell, and a folder of
// spaces is not looked up.
std::optional<std::string> terminal_trimmed_or_none(std::optional<std::string> const& text) {
    if (!text) return std::nullopt;
    std::string trimmed = unicode::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The values that go into the new buffer's record. Without a `command` the shell is started with
// no arguments.
struct TerminalComposedCommand {
    std::optional<std::string> command{};
    std::optional<TerminalCliKind> cli_kind{};
    std::optional<std::string> session_id{};
};

// For an agent the whole line is built anew from kind, resume, id and launch mode, so further
// words of the given command are not carried over. For anything else the command passes through
// unchanged.
Result<TerminalComposedCommand> terminal_compose_command(CreateTerminalBufferRequest const& request,
                                                         std::optional<std::string> command) {
    TerminalComposedCommand out{
        .command = std::move(command), .cli_kind = request.cli_kind, .session_id = request.session_id};
    // The kind is inferred only when the request names none and does not switch this off. The
    // first word must match exactly: "claude -p" counts, "/usr/bin/claude" stays an ordinary
    // command.
    if (!out.cli_kind && out.command && request.infer_cli_kind.value_or(true)) {
        std::string_view const first = unicode::first_word(*out.command);
        if (first == "claude") out.cli_kind = TerminalCliKind::Claude;
        if (first == "codex") out.cli_kind = TerminalCliKind::Codex;
    }
    if (!out.cli_kind) return out;
    bool const resume = request.resume.value_or(false);
    // A fresh Claude start gets its id here, so it is known from the beginning. Codex picks its
    // own id, which capture_session_id finds later.
    if (*out.cli_kind == TerminalCliKind::Claude && !resume && !out.session_id) out.session_id = new_uuid_v4_string();
    std::optional<std::string> canonical{};
    // The id becomes part of a line that a shell reads, so it is joined in its canonical form;
    // text that is no UUID fails the creation before anything is started.
    if (out.session_id) canonical = TRY(canonical_session_uuid(*out.session_id));
    std::string line{};
    if (*out.cli_kind == TerminalCliKind::Claude) {
        if (!resume) {
            if (!canonical) return fail("claude fresh launch requires a session id");
            line = "claude --session-id " + *canonical;
        } else {
            // Resuming without an id falls back to "--continue", which leaves the choice of
            // session to the program.
            line = canonical ? "claude --resume " + *canonical : "claude --continue";
        }
    } else {
        // A fresh Codex start puts no id on the line, even when the request carries one. A resume
        // with an id names it, and one without takes "--last".
        line = !resume ? "codex" : (canonical ? "codex resume " + *canonical : "codex resume --last");
    }
    // An unset launch mode compares unequal to Yolo and so adds no flag.
    if (request.launch_mode == TerminalLaunchMode::Yolo) {
        line += *out.cli_kind == TerminalCliKind::Claude ? " --dangerously-skip-permissions"
                                                         : " --dangerously-bypass-approvals-and-sandbox";
    }
    out.command = std::move(line);
    return out;
}

}  // namespace

// Missing texts and a missing kind are written as null, so the set of keys is the same for every
// buffer.
nlohmann::ordered_json terminal_buffer_info_json(TerminalBufferInfo const& info) {
    auto or_null = [](std::optional<std::string> const& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["id"] = info.id;
    out["profileId"] = info.profile_id;
    out["instanceId"] = info.instance_id;
    out["title"] = info.title;
    out["cwd"] = or_null(info.cwd);
    out["command"] = or_null(info.command);
    out["cliKind"] =
        info.cli_kind ? nlohmann::ordered_json(terminal_tag(*info.cli_kind)) : nlohmann::ordered_json(nullptr);
    out["inferCliKind"] = info.infer_cli_kind;
    out["launchMode"] = terminal_tag(info.launch_mode);
    out["sessionId"] = or_null(info.session_id);
    out["sessionResumable"] = info.session_resumable;
    out["cols"] = info.cols;
    out["rows"] = info.rows;
    out["status"] = info.status == TerminalStatus::Running ? "running" : "exited";
    out["createdAt"] = info.created_at;
    out["updatedAt"] = info.updated_at;
    return out;
}

// `start` counts from scrollbackBase: the first row in `rows` has the absolute number
// scrollbackBase + start.
nlohmann::ordered_json scrollback_window_json(ScrollbackWindow const& window) {
    nlohmann::ordered_json out;
    out["start"] = window.start;
    out["scrollbackBase"] = window.scrollback_base;
    auto rows = nlohmann::ordered_json::array();
    for (auto const& row : window.rows) {
        auto cells = nlohmann::ordered_json::array();
        for (auto const& cell : row) {
            cells.push_back(grid_cell_json(cell));
        }
        rows.push_back(std::move(cells));
    }
    out["rows"] = std::move(rows);
    out["scrollbackLen"] = window.scrollback_len;
    return out;
}

// `seq` and `snapshot` must come from one locked reading, as TerminalState::snapshot returns them,
// or the number would not belong to the content.
nlohmann::ordered_json terminal_snapshot_json(std::uint32_t seq, GridSnapshot const& snapshot) {
    nlohmann::ordered_json out;
    out["seq"] = seq;
    out["kind"] = "grid";
    out["payload"] = grid_snapshot_json(snapshot);
    return out;
}

// Turns canonical_uuid's empty result into an InvalidInput error that quotes the text, for callers
// that pass the error on.
Result<std::string> canonical_session_uuid(std::string_view text) {
    auto canonical = canonical_uuid(text);
    if (!canonical) return fail("invalid terminal session id: " + std::string(text), ErrorKind::InvalidInput);
    return *canonical;
}

std::string default_shell() {
    char const* shell = std::getenv("SHELL");
    // A value that is not valid UTF-8 is changed by the conversion, fails the comparison and
    // counts as unset.
    if (shell != nullptr && unicode::to_valid_utf8(shell) == shell) return shell;
    return "/bin/sh";
}

// A non-empty embedded path wins outright. Otherwise the process's own PATH, or an empty one when
// it is unset or not valid UTF-8, is extended with the common program folders.
std::string augmented_path_for_terminal() {
    std::string embedded = embedded_path();
    if (!embedded.empty()) return embedded;
    char const* ours = std::getenv("PATH");
    std::string path = ours != nullptr && unicode::to_valid_utf8(ours) == ours ? ours : "";
    return extend_path_with_common_bins(path, ":");
}

std::int64_t unix_millis() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives 0 instead of a negative time.
    return millis < 0 ? 0 : millis;
}

TerminalState::TerminalState(EventEmitter& events) : TerminalState(events, std::filesystem::path()) {}

TerminalState::TerminalState(EventEmitter& events, std::filesystem::path data_dir)
    : m_shared(std::make_shared<Shared>(events, std::move(data_dir))) {}

std::filesystem::path const& TerminalState::data_dir() const { return m_shared->data_dir; }

// Reads the whole store, changes one entry and writes all of it back. Callers in this class
// release the table lock first, so the disk access does not hold up other buffers. A failed write
// is logged and the terminal runs on.
void TerminalState::upsert_descriptor(TerminalAgentDescriptor const& descriptor) {
    std::lock_guard guard(m_shared->descriptor_lock);
    auto store = read_descriptor_store(m_shared->data_dir);
    upsert_descriptor_in(store, descriptor);
    if (auto written = write_descriptor_store(m_shared->data_dir, store); !written) {
        terminal_buffers_log().warn("[Terminal] Failed to persist agent descriptors: {}", written.error().message);
    }
}

// Changes the stored descriptors alone; a running buffer with this id stays in the table.
void TerminalState::forget_agent(std::string_view profile_id, std::string_view buffer_id) {
    std::lock_guard guard(m_shared->descriptor_lock);
    auto store = read_descriptor_store(m_shared->data_dir);
    forget_descriptor_in(store, profile_id, buffer_id);
    if (auto written = write_descriptor_store(m_shared->data_dir, store); !written) {
        terminal_buffers_log().warn("[Terminal] Failed to persist agent descriptors: {}", written.error().message);
    }
}

std::vector<TerminalAgentDescriptor> TerminalState::list_agent_descriptors(std::string_view profile_id) const {
    // The qualified name is needed: without it the call would find this method and not the free
    // function.
    return terminals::list_agent_descriptors(m_shared->data_dir, profile_id);
}

// Taking the gate exclusively waits for events under way; later ones see `quiet` and return.
// Threads still running keep Shared alive through their own pointers. The children are not ended
// here, that is the work of kill_all.
TerminalState::~TerminalState() {
    std::unique_lock gate(m_shared->emit_gate);
    m_shared->quiet = true;
}

bool TerminalState::is_current_instance(std::string_view buffer_id, std::string_view instance_id) const {
    return m_shared->is_current(buffer_id, instance_id);
}

// Checks the request, starts the child, enters the record and then starts the threads, which look
// their buffer up by id and so need the record first. Each failure after the child has started
// kills and reaps it before the error is returned.
Result<TerminalBufferInfo> TerminalState::spawn_buffer(CreateTerminalBufferRequest request) {
    std::string const id = request.id ? *request.id : new_uuid_v4_string();
    std::string const profile_id = request.profile_id ? unicode::trim(*request.profile_id) : std::string();
    if (profile_id.empty()) return fail("Terminal creation requires a profile");
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        // An early test that avoids starting a program in vain. The lock is released for the slow
        // part, so the test is repeated before the record goes in.
        if (m_shared->table.contains(id)) return fail("Terminal buffer already exists: " + id);
    }
    // At least two columns and one row, the same bounds as in resize. A request for one column
    // gives 2, and one without a number gives 80 by 24.
    std::uint16_t const cols = request.cols ? std::max<std::uint16_t>(*request.cols, 2) : 80;
    std::uint16_t const rows = request.rows ? std::max<std::uint16_t>(*request.rows, 1) : 24;
    std::int64_t const now = unix_millis();

    std::optional<std::string> const cwd = terminal_trimmed_or_none(request.cwd);
    if (cwd) {
        struct stat info{};
        // stat follows symbolic links, so a link to a folder is accepted.
        if (::stat(cwd->c_str(), &info) != 0) return fail("Terminal cwd does not exist: " + *cwd);
        if (!S_ISDIR(info.st_mode)) return fail("Terminal cwd is not a directory: " + *cwd);
    }
    // A resumed session exists already, so it counts as resumable even when the request does not
    // say so.
    bool const session_resumable = request.session_resumable.value_or(false) || request.resume.value_or(false);
    auto const composed = TRY(terminal_compose_command(request, terminal_trimmed_or_none(request.command)));

    std::string title{};
    if (request.title) {
        title = *request.title;
    } else if (composed.command) {
        title = std::string(unicode::first_word(*composed.command));
    }
    // A title the caller gave is kept even when it is empty; "Terminal" stands in only when there
    // was neither a title nor a command to take one from.
    if (title.empty() && !request.title) title = "Terminal";
    std::string const instance_id = new_uuid_v4_string();

    PtySpawnOptions options;
    options.program = default_shell();
    // exec puts the program in the shell's place under the same process id. capture_session_id
    // depends on that: it looks at the open files of the child's id, which must be the agent's
    // own.
    if (composed.command) options.args = {"-c", "exec " + *composed.command};
    options.environment = Environment::current();
    // Set after the inherited environment is copied, so these three values replace the app's own.
    options.environment.set("TERM", "xterm-256color");
    options.environment.set("COLORTERM", "truecolor");
    options.environment.set("PATH", augmented_path_for_terminal());
    if (cwd) options.working_directory = *cwd;
    options.size = {.rows = rows, .cols = cols};
    auto spawned = PtyChild::spawn(std::move(options));
    if (!spawned) {
        char const* prefix = spawned.error().stage == PtyChild::Stage::Open ? "Failed to open PTY: "
                                                                            : "Failed to spawn terminal process: ";
        return fail(prefix + spawned.error().error.message);
    }
    auto child = std::make_shared<TerminalChildBox>();
    child->child = std::move(*spawned);
    // Reader and writer get separate clones of the master, so either can close its own without
    // taking the descriptor from the other.
    auto reader = child->child->clone_master();
    if (!reader) {
        terminal_kill_and_wait(*child);
        return fail("Failed to clone PTY reader: " + reader.error().message);
    }
    auto writer = std::make_shared<TerminalWriterBox>();
    auto writer_fd = child->child->clone_master();
    if (!writer_fd) {
        terminal_kill_and_wait(*child);
        return fail("Failed to take PTY writer: " + writer_fd.error().message);
    }
    writer->fd = std::move(*writer_fd);

    TerminalBufferInfo info{.id = id,
                            .profile_id = profile_id,
                            .instance_id = instance_id,
                            .title = title,
                            .cwd = cwd,
                            .command = composed.command,
                            .cli_kind = composed.cli_kind,
                            .infer_cli_kind = request.infer_cli_kind.value_or(true),
                            .launch_mode = request.launch_mode.value_or(TerminalLaunchMode::Normal),
                            .session_id = composed.session_id,
                            .session_resumable = session_resumable,
                            .cols = cols,
                            .rows = rows,
                            .status = TerminalStatus::Running,
                            .created_at = now,
                            .updated_at = now};
    auto screen = std::make_shared<TerminalScreenBox>(rows, cols);
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) {
            terminal_kill_and_wait(*child);
            return terminal_table_poisoned();
        }
        // Another call may have taken the id while the lock was released. Its program stays and
        // the one just started is ended.
        if (m_shared->table.contains(id)) {
            terminal_kill_and_wait(*child);
            return fail("Terminal buffer already exists: " + id);
        }
        m_shared->table.emplace(id, TerminalProcess{.instance_id = instance_id,
                                                    .info = info,
                                                    .pending_input = false,
                                                    .screen = screen,
                                                    .writer = writer,
                                                    .child = child});
    }
    // The child may produce output before this point; it waits in the PTY until the reader starts.
    auto started = spawn_reader_thread(m_shared, id, instance_id, std::move(*reader), screen, writer);
    if (!started) {
        {
            auto guard = m_shared->table_lock.lock();
            if (guard) m_shared->table.erase(id);
        }
        terminal_kill_and_wait(*child);
        return fail("Failed to spawn terminal reader thread: " + started.error().message);
    }
    // Saved last, so a start that failed leaves no descriptor behind.
    if (auto descriptor = descriptor_from_info(info)) upsert_descriptor(*descriptor);
    return info;
}

namespace {

// The common lookup: the record of `buffer_id` when it belongs to `profile_id`.
Result<TerminalProcess*> terminal_find_buffer(std::unordered_map<std::string, TerminalProcess>& table,
                                              std::string_view profile_id, std::string_view buffer_id) {
    // The pointer returned is good only while the caller holds the table lock, since another
    // thread could erase the record afterwards.
    auto found = table.find(std::string(buffer_id));
    if (found == table.end()) return fail("Terminal buffer not found: " + std::string(buffer_id));
    if (found->second.info.profile_id != profile_id) return fail("Terminal buffer belongs to another profile");
    return &found->second;
}

}  // namespace

// Finds the writer under the table lock, queues the bytes without it, then locks again to note the
// input for the resume rule. Success means that the bytes are queued, not that the program has
// read them.
Result<void> TerminalState::write(std::string_view profile_id, std::string_view buffer_id, std::string_view data) {
    std::shared_ptr<TerminalWriterBox> writer{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        writer = TRY(terminal_find_buffer(m_shared->table, profile_id, buffer_id))->writer;
    }
    if (auto queued = terminal_queue_input(*writer, data); !queued) {
        // A full queue keeps its own error and kind. Io, which stands for a terminal that takes no
        // more input, is given a prefix that says what was tried.
        if (queued.error().kind != ErrorKind::Io) return std::unexpected(std::move(queued.error()));
        return fail("Failed to write terminal input: " + queued.error().message);
    }
    std::optional<TerminalAgentDescriptor> resumable{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto found = m_shared->table.find(std::string(buffer_id));
        // The table was unlocked during the queueing, so the id may be gone or may belong to
        // another profile by now. A missing record is no error, because the input was already
        // accepted.
        if (found != m_shared->table.end() && found->second.info.profile_id != profile_id) {
            return fail("Terminal buffer belongs to another profile");
        }
        if (found != m_shared->table.end() &&
            record_terminal_input_for_resume(found->second.info, found->second.pending_input, data)) {
            resumable = descriptor_from_info(found->second.info);
        }
    }
    // Runs after the table lock is released, since it reads and writes a file.
    if (resumable) upsert_descriptor(*resumable);
    return {};
}

// PTY, record and grid are changed under one hold of the table lock, so two resizes at the same
// time reach all three in the same order.
Result<TerminalBufferInfo> TerminalState::resize(std::string_view profile_id, std::string_view buffer_id,
                                                 std::uint16_t cols, std::uint16_t rows) {
    // Sizes are raised to the minimum, not refused: 0 by 0 becomes two columns and one row.
    cols = std::max<std::uint16_t>(cols, 2);
    rows = std::max<std::uint16_t>(rows, 1);
    std::optional<GridDiff> diff{};
    TerminalBufferInfo info{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto* record = TRY(terminal_find_buffer(m_shared->table, profile_id, buffer_id));
        auto resized = record->child->child->resize({.rows = rows, .cols = cols});
        if (!resized) return fail("Failed to resize terminal: " + resized.error().message);
        record->info.cols = cols;
        record->info.rows = rows;
        record->info.updated_at = unix_millis();
        // With a broken screen lock `diff` stays unset: the PTY and the record have the new size,
        // and no event goes out.
        if (auto screen = record->screen->lock.lock()) diff = record->screen->grid.resize(rows, cols);
        // A title that comes with this diff is taken over here, because sync_title_to_buffer would
        // take the table lock a second time.
        if (diff && diff->title && !diff->title->empty() && *diff->title != record->info.title) {
            record->info.title = *diff->title;
            record->info.updated_at = unix_millis();
        }
        info = record->info;
    }
    // Sent after the lock is released, so event handling does not hold up the table.
    if (diff && !diff->empty()) m_shared->emit_text(kGridDiffEvent, grid_diff_event_text(buffer_id, *diff));
    return info;
}

// Signals the group that now has the terminal, such as a job started from the shell. When there is
// none yet, Interrupt and Quit can still be typed as control characters; the other three have no
// key and fail.
Result<void> TerminalState::signal(std::string_view profile_id, std::string_view buffer_id, TerminalSignal which) {
    // Both arrays are indexed by the value of TerminalSignal, so their order has to follow the
    // enumerators, counted from 0.
    static constexpr std::array<int, 5> kSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGKILL};
    static constexpr std::array<std::string_view, 5> kNames = {"Interrupt", "Quit", "Hangup", "Terminate", "Kill"};
    auto const index = static_cast<std::size_t>(which);
    std::shared_ptr<TerminalWriterBox> writer{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto* record = TRY(terminal_find_buffer(m_shared->table, profile_id, buffer_id));
        pid_t const group = ::tcgetpgrp(record->child->child->master_fd());
        if (group > 0) {
            // ESRCH means that the group ended between the two calls; there is nothing left to
            // signal, so it counts as success.
            if (::killpg(group, kSignals[index]) == 0 || errno == ESRCH) return {};
            return fail("Failed to signal terminal process group " + std::to_string(group) + ": " +
                        terminal_errno_text(errno));
        }
        if (which != TerminalSignal::Interrupt && which != TerminalSignal::Quit) {
            return fail("Terminal has no foreground process group yet; cannot deliver " + std::string(kNames[index]));
        }
        writer = record->writer;
    }
    // These bytes are Ctrl-C and Ctrl-\, which a terminal in its usual mode turns into SIGINT and
    // SIGQUIT once a foreground group exists.
    auto queued = terminal_queue_input(*writer, which == TerminalSignal::Interrupt ? "\x03" : "\x1c");
    if (!queued && queued.error().kind == ErrorKind::Io)
        return fail("Failed to inject control byte: " + queued.error().message);
    return queued;
}

// An unknown id succeeds, so a second kill is no error. The record leaves the table first; after
// that the publisher finds its instance gone and the reader stays silent, so the exit event is
// sent from here.
Result<void> TerminalState::kill(std::string_view profile_id, std::string_view buffer_id) {
    std::optional<TerminalProcess> record{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto found = m_shared->table.find(std::string(buffer_id));
        if (found == m_shared->table.end()) return {};
        if (found->second.info.profile_id != profile_id) return fail("Terminal buffer belongs to another profile");
        record = std::move(found->second);
        m_shared->table.erase(found);
    }
    // Can block until the child is reaped, so it runs after the table lock is released.
    terminal_kill_and_wait(*record->child);
    // A record already marked Exited is one whose exit the reader thread reports itself.
    bool const was_running = record->info.status != TerminalStatus::Exited;
    record.reset();
    if (was_running) {
        nlohmann::ordered_json event;
        event["bufferId"] = buffer_id;
        m_shared->emit(kExitEvent, event);
    }
    return {};
}

// Returns copies in the hash table's order, which follows neither age nor title.
Result<std::vector<TerminalBufferInfo>> TerminalState::list(std::string_view profile_id) {
    auto guard = m_shared->table_lock.lock();
    if (!guard) return terminal_table_poisoned();
    std::vector<TerminalBufferInfo> out{};
    for (auto const& [id, record] : m_shared->table) {
        if (record.info.profile_id == profile_id) out.push_back(record.info);
    }
    return out;
}

// Takes the screen out under the table lock and reads it after the release. The shared_ptr keeps
// the grid alive even when the buffer is killed in between.
Result<std::pair<std::uint32_t, GridSnapshot>> TerminalState::snapshot(std::string_view profile_id,
                                                                       std::string_view buffer_id) {
    std::shared_ptr<TerminalScreenBox> screen{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        screen = TRY(terminal_find_buffer(m_shared->table, profile_id, buffer_id))->screen;
    }
    auto guard = screen->lock.lock();
    if (!guard) return fail(std::string("Terminal grid mutex poisoned: ") + std::string(kTerminalLockBroken));
    // Number and content are read under one guard, so no output can come between them.
    return std::pair{screen->grid.seq(), screen->grid.snapshot()};
}

// A window that reaches past the stored rows is cut and not refused, and a start beyond them gives
// no rows. Length and base are read under the same guard as the rows, so they fit together.
Result<ScrollbackWindow> TerminalState::scrollback(std::string_view profile_id, std::string_view buffer_id,
                                                   std::uint32_t start, std::uint32_t count) {
    std::shared_ptr<TerminalScreenBox> screen{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        screen = TRY(terminal_find_buffer(m_shared->table, profile_id, buffer_id))->screen;
    }
    auto guard = screen->lock.lock();
    if (!guard) return fail(std::string("Terminal grid mutex poisoned: ") + std::string(kTerminalLockBroken));
    auto const& grid = screen->grid;
    ScrollbackWindow window{.start = start,
                            .scrollback_base = grid.scrollback_base(),
                            .rows = {},
                            .scrollback_len = static_cast<std::uint32_t>(grid.scrollback_len())};
    // Added in 64 bits, because start + count can pass the 32-bit maximum. With 100 rows stored,
    // start 90 and count 20 end at 100 and give ten rows.
    std::uint64_t const end = std::min<std::uint64_t>(window.scrollback_len, std::uint64_t{start} + count);
    for (std::uint64_t index = start; index < end; ++index) {
        // scrollback_row takes an absolute row number, hence the base. The row is there because
        // the index stays below the length read under this same guard.
        window.rows.push_back(*grid.scrollback_row(window.scrollback_base + index));
    }
    return window;
}

namespace {

// The child's process id while it runs (an exited one's id may belong to another process).
std::optional<int> terminal_running_pid(TerminalChildBox& box) {
    auto guard = box.lock.lock();
    if (!guard || !box.child) return std::nullopt;
    auto status = box.child->try_wait();
    // An unset outer value means that the check failed, a set inner one that the child has ended;
    // neither yields a process id.
    if (!status || *status) return std::nullopt;
    return box.child->pid();
}

}  // namespace

std::optional<std::string> TerminalState::capture_session_id(std::string_view profile_id, std::string_view buffer_id) {
    // Wrapped in a lambda because discover_codex_session_id has a second parameter, and its
    // default is not part of the function's type.
    return capture_session_id(profile_id, buffer_id, [](int pid) { return discover_codex_session_id(pid); });
}

// For anything but Codex this returns the id on record, if there is one. A Codex buffer with an id
// is marked resumable and saved. One without an id has its process's open files searched, and the
// result is stored only if the same program is still there.
std::optional<std::string> TerminalState::capture_session_id(std::string_view profile_id, std::string_view buffer_id,
                                                             SessionDiscovery const& discover) {
    std::optional<int> pid{};
    std::optional<std::string> session_id{};
    std::string instance_id{};
    std::optional<TerminalCliKind> cli_kind{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return std::nullopt;
        auto found = terminal_find_buffer(m_shared->table, profile_id, buffer_id);
        if (!found) return std::nullopt;
        pid = terminal_running_pid(*(*found)->child);
        session_id = (*found)->info.session_id;
        instance_id = (*found)->instance_id;
        cli_kind = (*found)->info.cli_kind;
    }
    // Also true for a buffer without a kind, since an empty optional is unequal to Codex.
    if (cli_kind != TerminalCliKind::Codex) return session_id;

    std::optional<TerminalAgentDescriptor> descriptor{};
    if (session_id) {
        {
            auto guard = m_shared->table_lock.lock();
            if (!guard) return std::nullopt;
            // Looked up anew, because the first guard is gone and the buffer may have been killed
            // since.
            auto found = terminal_find_buffer(m_shared->table, profile_id, buffer_id);
            if (!found) return std::nullopt;
            auto& info = (*found)->info;
            if (!info.session_resumable) {
                info.session_resumable = true;
                info.updated_at = unix_millis();
            }
            // Built also when the flag was set before, so each capture writes the descriptor
            // again.
            descriptor = descriptor_from_info(info);
        }
        if (descriptor) upsert_descriptor(*descriptor);
        return session_id;
    }

    if (!pid) return std::nullopt;
    // No lock is held while the process's files are listed.
    auto discovered = discover(*pid);
    if (!discovered) return std::nullopt;
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return std::nullopt;
        auto found = terminal_find_buffer(m_shared->table, profile_id, buffer_id);
        // The search ran without the lock. After a restart the same buffer id means another
        // program, and the id found belongs to the old one.
        if (!found || (*found)->instance_id != instance_id) return std::nullopt;
        // Guards against the process number changing hands: had the child ended during the search,
        // the files listed under its number could have been another process's.
        if (terminal_running_pid(*(*found)->child) != pid) return std::nullopt;
        auto& info = (*found)->info;
        // Another caller stored an id during the search; that one stays and is returned.
        if (info.session_id) return info.session_id;
        info.session_id = *discovered;
        info.session_resumable = true;
        info.updated_at = unix_millis();
        descriptor = descriptor_from_info(info);
    }
    if (descriptor) upsert_descriptor(*descriptor);
    return discovered;
}

// None stands for a broken lock alone; an empty table gives an empty list, and callers can tell
// the two apart.
std::optional<std::vector<TerminalBufferInfo>> TerminalState::all_buffers() const {
    auto guard = m_shared->table_lock.lock();
    if (!guard) return std::nullopt;
    std::vector<TerminalBufferInfo> out{};
    for (auto const& [id, record] : m_shared->table) {
        out.push_back(record.info);
    }
    return out;
}

// Looks across the profiles, so checking the profile in the returned copy is up to the caller. An
// unknown id and a broken lock both give none.
std::optional<TerminalBufferInfo> TerminalState::find_any(std::string_view buffer_id) const {
    auto guard = m_shared->table_lock.lock();
    if (!guard) return std::nullopt;
    auto found = m_shared->table.find(std::string(buffer_id));
    if (found == m_shared->table.end()) return std::nullopt;
    return found->second.info;
}

// An ended program is left out although its last screen still exists: a question on it can no
// longer be answered. As in snapshot, the grid is read after the table lock is released.
std::optional<GridSnapshot> TerminalState::running_agent_screen(std::string_view buffer_id) const {
    std::shared_ptr<TerminalScreenBox> screen{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return std::nullopt;
        auto found = m_shared->table.find(std::string(buffer_id));
        if (found == m_shared->table.end() || !found->second.info.cli_kind ||
            found->second.info.status != TerminalStatus::Running) {
            return std::nullopt;
        }
        screen = found->second.screen;
    }
    auto guard = screen->lock.lock();
    if (!guard) return std::nullopt;
    return screen->grid.snapshot();
}

// Expects a prompt already cleaned by sanitize_remote_prompt, as dadod_terminal_submit_prompt
// passes it. The text is not searched for paste marks here, and one inside it would end the paste
// early.
Result<void> TerminalState::type_remote_prompt(std::string_view buffer_id, std::string_view prompt) {
    std::shared_ptr<TerminalWriterBox> writer{};
    bool bracketed = false;
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto found = m_shared->table.find(std::string(buffer_id));
        if (found == m_shared->table.end()) return fail("terminal session not found");
        if (!found->second.info.cli_kind) return fail("terminal session is not a CLI agent");
        if (found->second.info.status != TerminalStatus::Running) return fail("terminal session is not running");
        // Table lock first, then screen lock, the order used elsewhere too. With a broken screen
        // lock the prompt is typed without paste marks.
        if (auto screen = found->second.screen->lock.lock()) {
            bracketed = found->second.screen->grid.snapshot().modes.bracketed_paste;
        }
        writer = found->second.writer;
    }
    // Between the marks, line feeds arrive as pasted text, and the carriage return behind them
    // submits. "a\nb" becomes the start mark, a, line feed, b, the end mark and a carriage return.
    // All of it is queued in one piece, so no other input can land in the middle.
    std::string const bytes =
        bracketed ? "\x1b[200~" + std::string(prompt) + "\x1b[201~\r" : std::string(prompt) + "\r";
    if (auto queued = terminal_queue_input(*writer, bytes); !queued) {
        if (queued.error().kind != ErrorKind::Io) return std::unexpected(std::move(queued.error()));
        return fail("Failed to write remote prompt: " + queued.error().message);
    }
    std::optional<TerminalAgentDescriptor> resumable{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        // The buffer may have gone since the prompt was queued; then there is nothing to note and
        // the call still succeeds.
        auto found = m_shared->table.find(std::string(buffer_id));
        if (found != m_shared->table.end() &&
            record_terminal_input_for_resume(found->second.info, found->second.pending_input, bytes)) {
            resumable = descriptor_from_info(found->second.info);
        }
    }
    if (resumable) upsert_descriptor(*resumable);
    return {};
}

// Checks neither kind nor status: dadod_terminal_respond_to_approval has read the running agent's
// screen just before. If the program ended since, its closed input refuses the text.
Result<void> TerminalState::write_approval_answer(std::string_view buffer_id, std::string_view text) {
    std::shared_ptr<TerminalWriterBox> writer{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto found = m_shared->table.find(std::string(buffer_id));
        if (found == m_shared->table.end()) return fail("terminal session not found");
        writer = found->second.writer;
    }
    auto queued = terminal_queue_input(*writer, text);
    if (!queued && queued.error().kind == ErrorKind::Io)
        return fail("Failed to answer approval: " + queued.error().message);
    return queued;
}

// Keeps the buffer's id and profile and gives it a new instance id. The old record leaves the
// table before its program is ended, so the old reader reports no exit for it. If the new start
// fails, the buffer stays removed.
Result<TerminalBufferInfo> TerminalState::restart(std::string_view profile_id, std::string_view buffer_id,
                                                  RestartTerminalBufferRequest request) {
    std::optional<TerminalProcess> record{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        auto found = m_shared->table.find(std::string(buffer_id));
        if (found != m_shared->table.end()) {
            if (found->second.info.profile_id != profile_id) return fail("Terminal buffer belongs to another profile");
            // Lets a caller name the program it means to restart; if another one has taken the id
            // since, that one is left running.
            if (request.expected_instance_id && found->second.instance_id != *request.expected_instance_id) {
                return fail("Terminal buffer changed before restart: " + std::string(buffer_id));
            }
            record = std::move(found->second);
            m_shared->table.erase(found);
        }
    }
    if (!record) return fail("Terminal buffer not found: " + std::string(buffer_id));
    // A copy, because the record it comes from is dropped before the new request is filled.
    TerminalBufferInfo const old = record->info;
    terminal_kill_and_wait(*record->child);
    record.reset();
    // Fields left out of the request keep their old values, the old title included, so no new one
    // is taken from the command. `resume` follows session_resumable: a Claude buffer with an id
    // restarts with "--resume" when its session is resumable, otherwise with "--session-id" and
    // the same id.
    CreateTerminalBufferRequest next{.id = old.id,
                                     .profile_id = old.profile_id,
                                     .title = request.title ? request.title : std::optional(old.title),
                                     .cwd = request.cwd ? request.cwd : old.cwd,
                                     .command = request.command ? request.command : old.command,
                                     .cli_kind = request.cli_kind ? request.cli_kind : old.cli_kind,
                                     .infer_cli_kind = request.infer_cli_kind.value_or(old.infer_cli_kind),
                                     .launch_mode = request.launch_mode.value_or(old.launch_mode),
                                     .resume = old.session_resumable,
                                     .session_id = request.session_id ? request.session_id : old.session_id,
                                     .session_resumable = old.session_resumable,
                                     .cols = old.cols,
                                     .rows = old.rows};
    return spawn_buffer(std::move(next));
}

// Empties the table in one swap and kills afterwards, without the table lock. With their records
// gone the readers report no exits. Children are killed but not waited for, so one that is slow to
// end does not hold up the shutdown here.
void TerminalState::kill_all() {
    std::unordered_map<std::string, TerminalProcess> records{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) {
            terminal_buffers_log().warn("[Terminal] Failed to lock buffers during shutdown: {}", kTerminalLockBroken);
            return;
        }
        records.swap(m_shared->table);
    }
    // An exited shell may have left jobs in its session: those end with the app too.
    for (auto& [id, record] : records) {
        auto guard = record.child->lock.lock();
        // One broken child lock is logged and passed over, so the remaining children are still
        // killed.
        if (!guard) {
            terminal_buffers_log().warn("[Terminal] Failed to lock child during shutdown: {}", id);
            continue;
        }
        if (!record.child->child) continue;
        if (auto killed = record.child->child->kill(); !killed) {
            terminal_buffers_log().debug("[Terminal] Failed to kill PTY child during shutdown: {}: {}", id,
                                         killed.error().message);
        }
    }
}

// Takes the profile's records out under the lock, ends their programs after releasing it, and then
// removes the stored descriptors. No exit events follow for programs that were running. If the
// store cannot be written, that is logged and the call still succeeds.
Result<void> TerminalState::remove_profile_agents(std::string_view profile_id) {
    std::vector<TerminalProcess> removed{};
    {
        auto guard = m_shared->table_lock.lock();
        if (!guard) return terminal_table_poisoned();
        for (auto it = m_shared->table.begin(); it != m_shared->table.end();) {
            if (it->second.info.profile_id == profile_id) {
                removed.push_back(std::move(it->second));
                // erase returns the next valid iterator; advancing the old one after the erase
                // would be undefined.
                it = m_shared->table.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& record : removed) {
        terminal_kill_and_wait(*record.child);
    }
    std::lock_guard descriptors(m_shared->descriptor_lock);
    auto store = read_descriptor_store(m_shared->data_dir);
    remove_profile_descriptors_in(store, profile_id);
    if (auto written = write_descriptor_store(m_shared->data_dir, store); !written) {
        terminal_buffers_log().warn("[Terminal] Failed to persist agent descriptors: {}", written.error().message);
    }
    return {};
}

}  // namespace tavro::terminals

namespace tavro {

// Every field is optional at this stage; a missing profile, for example, is refused later by
// spawn_buffer. The initialisers run in order, so the fields are read as listed, and `finish`
// decides whether the request or an error comes out.
Result<terminals::CreateTerminalBufferRequest> JsonRead<terminals::CreateTerminalBufferRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct CreateTerminalBufferRequest");
    terminals::CreateTerminalBufferRequest request{
        .id = object.optional<std::string>("id"),
        .profile_id = object.optional<std::string>("profileId"),
        .title = object.optional<std::string>("title"),
        .cwd = object.optional<std::string>("cwd"),
        .command = object.optional<std::string>("command"),
        .cli_kind = object.optional<terminals::TerminalCliKind>("cliKind"),
        .infer_cli_kind = object.optional<bool>("inferCliKind"),
        .launch_mode = object.optional<terminals::TerminalLaunchMode>("launchMode"),
        .resume = object.optional<bool>("resume"),
        .session_id = object.optional<std::string>("sessionId"),
        .session_resumable = object.optional<bool>("sessionResumable"),
        .cols = object.optional<std::uint16_t>("cols"),
        .rows = object.optional<std::uint16_t>("rows")};
    return object.finish(std::move(request));
}

// Takes no id, profile or size, because restart uses those of the old record. Any field left out
// here keeps the old buffer's value, and a missing expectedInstanceId skips the instance check.
Result<terminals::RestartTerminalBufferRequest> JsonRead<terminals::RestartTerminalBufferRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct RestartTerminalBufferRequest");
    terminals::RestartTerminalBufferRequest request{
        .title = object.optional<std::string>("title"),
        .cwd = object.optional<std::string>("cwd"),
        .command = object.optional<std::string>("command"),
        .cli_kind = object.optional<terminals::TerminalCliKind>("cliKind"),
        .infer_cli_kind = object.optional<bool>("inferCliKind"),
        .launch_mode = object.optional<terminals::TerminalLaunchMode>("launchMode"),
        .session_id = object.optional<std::string>("sessionId"),
        .expected_instance_id = object.optional<std::string>("expectedInstanceId")};
    return object.finish(std::move(request));
}

}  // namespace tavro
