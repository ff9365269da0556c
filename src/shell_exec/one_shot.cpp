/*
 * Runs one command line, or a git argument vector in its place, as a child process and turns its
 * output, exit code or timeout into a CommandResult. execute_shell_command_inner drives a run: it
 * builds program, arguments and environment, logs a redacted line, then calls spawn_one_shot,
 * which starts two pipe readers, waits for the shell under a limit and drains the pipes before
 * building the result. Waiting body and readers share state through shared pointers, so collected
 * text outlives the tasks that gather it. Separate checks decide which folder a run may use and
 * whether its child gets the stored skill key. spawn_one_shot returns captured text unredacted;
 * redact_skill_key is its own step.
 */
#include "shell_exec/one_shot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/joinable_task.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/spawn_env.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "gate/capability_lease.hpp"
#include "gate/tool_authorization.hpp"
#include "skills/known_skill_folders.hpp"

namespace tavro::shell_exec {

namespace asio = boost::asio;

namespace {

log::Logger& one_shot_log() {
    static auto& logger = log::get("shell");
    return logger;
}

// Characters whose meaning to the shell (expansion, quoting, globbing, grouping) a word-by-word
// reading cannot follow: a line holding one never gets the key.
constexpr std::string_view kUnreadableLineCharacters = "$`'\"\\*?[](){}";

constexpr std::string_view kRedacted = "[REDACTED]";
// redact_cut_key finds the cut by searching for this exact text. If the wording written at
// truncation differs from it, that search finds nothing and a half key before the cut stays in the
// output.
constexpr std::string_view kTruncationMarker = "\n\n[Truncated: output was ";
// A shorter start of the key left before the marker is too common in ordinary output to be told
// from a cut key.
constexpr std::size_t kShortestCutKey = 4;

// The join ties all three ids together: a row comes back only when the task belongs to the run and
// the run to the profile, so a real run id with another profile's id gives no root.
constexpr std::string_view kRunRootQuery =
    "SELECT r.root_path FROM runs r JOIN run_tasks t ON t.run_id = r.id WHERE r.id = ?1 AND t.id = ?2 "
    "AND r.profile_id = ?3";
constexpr std::string_view kLeaseRootQuery =
    "SELECT root_path FROM run_workspace_leases WHERE run_id = ?1 AND task_id = ?2 AND state = 'active' "
    "AND root_path IS NOT NULL";

// Trouble with the database is reported as Io, apart from the Unauthorized of a folder that was
// checked and refused. Either way the caller gets no folder.
std::unexpected<Error> workspace_root_unreadable(Error const& error) {
    return fail(ErrorKind::Io, fmt::format("Could not validate workspace root: {}", error.message));
}

// The system's text of a spawn failure, without the process runner's own "failed to spawn {program}: ".
std::string spawn_failure_text(Error const& error, std::string_view program) {
    // With program "/bin/sh", "failed to spawn /bin/sh: No such file or directory" becomes "No
    // such file or directory". A message without this exact prefix is passed on whole.
    std::string const prefix = fmt::format("failed to spawn {}: ", program);
    std::string_view text = error.message;
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
}

// The shell itself and what it leaves in its pipes: shared by the waiting body and the readers.
struct OneShotChild {
    // Kept here until the exit status has been collected: wait_for_shell_exit asks it for the
    // status, and exit_watch only says when asking is worthwhile.
    std::unique_ptr<Process> process;
    std::optional<asio::posix::stream_descriptor> exit_watch;  // over a copy of the pidfd
};

// State of one pipe, held by both the reader coroutine and spawn_one_shot, which takes the text
// out after the reader has been joined. A reader fills either `lossy` or `lines`, never both;
// spawn_one_shot picks the mode for both pipes at once.
struct PipeReader {
    // The stream takes over the descriptor and closes it; release() makes the UniqueFd give it up,
    // so it is not closed twice.
    PipeReader(asio::any_io_executor const& executor, UniqueFd fd, bool stderr_stream,
               std::optional<ProgressSender> sender)
        : stream(executor, fd.release()), is_stderr(stderr_stream), progress(std::move(sender)) {}

    asio::posix::stream_descriptor stream;
    bool is_stderr;
    std::optional<ProgressSender> progress;  // line mode when present
    LossyCapture lossy;                      // byte mode
    CappedText lines;                        // line mode
    // Line mode: the bytes after the last newline seen. Between reads it holds at most
    // kLongestHeldLine bytes, so one more read can raise it by no more than kPipeReadBuffer.
    std::string partial_line;
};

constexpr std::size_t kPipeReadBuffer = 8 * 1024;

// Byte mode: everything the pipe gives, decoded leniently.
asio::awaitable<Result<void>> read_pipe_bytes(std::shared_ptr<PipeReader> reader) {
    std::array<char, kPipeReadBuffer> buffer{};
    for (;;) {
        auto reading = reader->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await std::move(reading);
        auto const count = std::get<1>(outcome);
        // The bytes are taken before the error is looked at, because a read may report both.
        // as_tuple hands the error back as a value, so end of file leaves the loop instead of
        // throwing.
        if (count > 0) reader->lossy.feed(std::string_view(buffer.data(), count));
        if (std::get<0>(outcome)) break;
    }
    // Tells the decoder that no more bytes follow, so a sequence left incomplete at the end of the
    // pipe can be settled before the text is read.
    reader->lossy.end();
    reader->stream.close();
    co_return Result<void>{};
}

// Offers one finished line; false when it is not UTF-8, which ends the stream's text there.
bool take_pipe_line(PipeReader& reader, std::string line) {
    if (!unicode::is_valid_utf8(line)) return false;
    // The line is collected before it is moved into the chunk; the other way round, append would
    // see a moved-from string. The result of try_send is ignored, so a chunk the queue does not
    // take is missing from the progress only, and a slow listener does not hold up the pipe.
    reader.lines.append(line);
    if (reader.progress) std::ignore = reader.progress->try_send(StreamChunk{std::move(line), reader.is_stderr});
    return true;
}

// A line that never ends (a progress bar redrawn with "\r", a binary dump) is passed on in pieces of
// at most what the collected text keeps: held whole, one line could take all memory.
constexpr std::size_t kLongestHeldLine = kOutputCapBytes + 4;

// Where to cut `text` near `at` so that no UTF-8 sequence is split: before the sequence `at` falls in.
std::size_t utf8_safe_cut(std::string_view text, std::size_t at) {
    auto const is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // Looks at `at` and at most three bytes before it, since a UTF-8 sequence has at most four
    // bytes. With `at` = 10 and a three-byte character starting at 9, byte 10 is a continuation
    // and byte 9 is not, so the cut is 9. `at` must be a valid index into `text`.
    for (std::size_t cut = at; cut + 3 >= at && cut > 0; --cut) {
        if (!is_continuation(cut)) return cut;
    }
    return at;  // not UTF-8 there: the piece is refused as an invalid line would be
}

// Line mode: strict UTF-8 lines, each collected and offered to the progress queue.
asio::awaitable<Result<void>> read_pipe_lines(std::shared_ptr<PipeReader> reader) {
    std::array<char, kPipeReadBuffer> buffer{};
    bool going = true;
    while (going) {
        auto reading = reader->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await std::move(reading);
        auto const error = std::get<0>(outcome);
        auto const count = std::get<1>(outcome);
        reader->partial_line.append(buffer.data(), count);
        std::size_t start = 0;
        // Each line keeps its "\n", and `start` moves past it. The finished lines are erased
        // together after the loop, so the rest of the buffer is shifted once per read and not once
        // per line.
        for (auto end = reader->partial_line.find('\n'); end != std::string::npos;
             end = reader->partial_line.find('\n', start)) {
            if (!take_pipe_line(*reader, reader->partial_line.substr(start, end + 1 - start))) {
                // A line that is not UTF-8 ends this stream: the rest is dropped and the pipe is
                // closed below, so a child that goes on writing to it gets SIGPIPE or EPIPE. Lines
                // already collected are kept.
                going = false;
                break;
            }
            start = end + 1;
        }
        reader->partial_line.erase(0, start);
        // Strictly longer than the limit, so the cut index is inside the text as utf8_safe_cut
        // needs. The cut falls at kOutputCapBytes + 1 to + 4, which is never zero, so each round
        // shortens the held text and the loop ends.
        while (going && reader->partial_line.size() > kLongestHeldLine) {
            auto const cut = utf8_safe_cut(reader->partial_line, kLongestHeldLine);
            going = take_pipe_line(*reader, reader->partial_line.substr(0, cut));
            reader->partial_line.erase(0, cut);
        }
        if (!going) break;
        if (error) {
            // At a plain end of file the last line may lack its "\n" and is still passed on. After
            // another error, such as an abort, the unfinished piece is dropped.
            if (error == asio::error::eof && !reader->partial_line.empty())
                take_pipe_line(*reader, std::move(reader->partial_line));
            break;
        }
    }
    reader->partial_line.clear();
    // Gives up this reader's sending end as soon as its pipe is done, not when the last owner of
    // the PipeReader goes away.
    reader->progress.reset();
    reader->stream.close();
    co_return Result<void>{};
}

// Reaps the shell once it has exited; the pidfd turns readable then.
asio::awaitable<Result<ExitStatus>> wait_for_shell_exit(std::shared_ptr<OneShotChild> child) {
    for (;;) {
        // Asked before each wait, so a shell that is already gone is reaped at once. After a
        // wake-up the loop comes back here, and it is this call, not the readable pidfd, that
        // yields the status.
        auto polled = child->process->try_wait();
        auto status = CO_TRY(std::move(polled));
        if (status) co_return *status;
        // Without a watch, because there was no pidfd or copying it failed, the exit is polled
        // every 10 ms.
        if (!child->exit_watch) {
            auto sleeping = sleep_for(std::chrono::milliseconds(10));
            auto slept = co_await std::move(sleeping);
            CO_TRY(std::move(slept));
            continue;
        }
        auto waiting = child->exit_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await std::move(waiting);
        if (auto const error = std::get<0>(outcome)) {
            if (error == asio::error::operation_aborted) co_return fail(ErrorKind::Cancelled, "cancelled");
            co_return fail(ErrorKind::Io, error.message());
        }
    }
}

// The tasks come in as copies, so spawn_one_shot keeps its own handles and can still abort them
// when this join runs out of time. Reader results are ignored: whatever text was collected is
// used.
asio::awaitable<Result<void>> join_pipe_readers(JoinableTask<Result<void>> out, JoinableTask<Result<void>> err) {
    auto joining_out = out.join();
    std::ignore = co_await std::move(joining_out);
    auto joining_err = err.join();
    std::ignore = co_await std::move(joining_err);
    co_return Result<void>{};
}

// The letters of an interpreter's short options that change nothing about which code runs, and
// its long options of that kind; none when `program` is no interpreter we read. Options that take
// code, a module, a folder to load from or any value are left out on purpose: they end the reading.
struct InterpreterOptions {
    std::string_view short_letters;
    std::array<std::string_view, 4> long_options;
};

bool is_python_name(std::string_view program) {
    if (program == "python" || program == "python3") return true;
    // "python3." is eight characters long, so only what follows is checked: "python3.11" passes,
    // while "python3." and "python3.11-dbg" do not.
    if (!program.starts_with("python3.") || program.size() == 8) return false;
    return program.substr(8).find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<InterpreterOptions> interpreter_options(std::string_view program) {
    if (program == "sh" || program == "bash" || program == "dash" || program == "zsh") {
        // Not -x: the trace expands PS4 before every command, and an expansion can run code.
        return InterpreterOptions{"efnuv", {}};
    }
    if (is_python_name(program)) return InterpreterOptions{"BEIOPSbqsuv", {}};
    if (program == "node") {
        // With no short letters at all, is_harmless_option refuses every short option for node,
        // because each letter is then outside the set.
        return InterpreterOptions{"",
                                  {"--no-warnings", "--no-deprecation", "--enable-source-maps", "--trace-warnings"}};
    }
    if (program == "perl") return InterpreterOptions{"TWXtw", {}};
    if (program == "ruby") return InterpreterOptions{"w", {}};
    return std::nullopt;
}

// Every letter of a bundle must be listed: for bash "-eu" passes, but "-ec" does not, as "c" is
// missing. A lone "-" (the program is read from standard input) and "--" are refused too. Unused
// long_options slots are empty strings, which no word starting with "--" can equal.
bool is_harmless_option(InterpreterOptions const& options, std::string_view word) {
    if (word.starts_with("--"))
        return std::find(options.long_options.begin(), options.long_options.end(), word) != options.long_options.end();
    if (word.size() < 2) return false;
    return word.substr(1).find_first_not_of(options.short_letters) == std::string_view::npos;
}

// A word of the line as the path the shell or the interpreter opens: "~" and "~/" start at HOME,
// a relative path at `base`; none for another user's "~name".
std::optional<std::filesystem::path> line_word_path(std::string_view word, std::filesystem::path const& base) {
    std::string text(word);
    if (text == "~" || text.starts_with("~/")) {
        char const* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return std::nullopt;
        // With HOME=/home/u, "~/a.sh" becomes "/home/u/a.sh": only the "~" is dropped, and the
        // slash after it stays.
        text = std::string(home) + text.substr(1);
    } else if (text.starts_with('~')) {
        return std::nullopt;
    }
    std::filesystem::path path(text);
    if (path.is_relative()) path = base / path;
    return path;
}

// Splits on runs of spaces and tabs only. The words are views into `line`, so they must not
// outlive its text.
std::vector<std::string_view> line_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        auto const start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // find_first_of gives npos for the last word; the min turns that into the end of the line.
        auto const end = std::min(line.find_first_of(" \t", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// Replaces the longest start of `key` (at least kShortestCutKey bytes) that ends the text before
// the truncation marker.
void redact_cut_key(std::string& text, std::string_view key) {
    auto const marker = text.rfind(kTruncationMarker);
    if (marker == std::string::npos) return;
    // Tries the longest start first, so a cut key is replaced whole. A 10-byte key is tried at 9,
    // 8 and so on down to 4 bytes. An empty key makes size() - 1 wrap to a huge number, which the
    // second condition stops before the first round.
    for (std::size_t length = key.size() - 1; length >= kShortestCutKey && length < key.size(); --length) {
        if (marker >= length && std::string_view(text).substr(marker - length, length) == key.substr(0, length)) {
            text.replace(marker - length, length, kRedacted);
            return;
        }
    }
}

bool is_redaction_stop(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\''; }

// Replaces the value after each `marker` (up to white space or a quote) with "[REDACTED]".
void redact_after(std::string& text, std::string_view marker, bool any_case) {
    std::size_t from = 0;
    for (;;) {
        std::size_t at = std::string::npos;
        if (any_case) {
            // The search runs in a lowered copy while the replacement is made in `text`, so both
            // must have the same byte positions. `marker` itself has to be lower case here. The
            // copy is made anew each round because `text` changes.
            auto const lowered = ascii_lower(text);
            at = lowered.find(marker, from);
        } else {
            at = text.find(marker, from);
        }
        if (at == std::string::npos) return;
        std::size_t const value = at + marker.size();
        std::size_t end = value;
        while (end < text.size() && !is_redaction_stop(text[end]))
            ++end;
        if (end > value) text.replace(value, end - value, "[REDACTED]");
        // Going on behind the marker, inside the text just written, makes each round advance even
        // when the value was empty.
        from = value + 1;
    }
}

}  // namespace

// No request means the default, and larger requests are lowered to the cap. Zero is passed on as
// zero, which spawn_one_shot treats as a limit that has already run out.
std::uint64_t effective_limit_secs(std::optional<std::uint64_t> requested) {
    if (!requested) return kDefaultLimitSecs;
    return std::min(*requested, kLargestLimitSecs);
}

Result<std::filesystem::path> validate_workspace_root(std::string_view cwd, std::vector<std::string> const& roots) {
    std::error_code error;
    // Both sides are resolved to real paths before they are compared, so symlinks and ".." make no
    // difference. The match is exact: with root /w, a cwd of /w is accepted and /w/src is refused,
    // unless it is a root itself.
    auto canonical = std::filesystem::canonical(std::filesystem::path(cwd), error);
    if (error) return fail(ErrorKind::NotFound, fmt::format("Workspace root is not accessible: {}", error.message()));
    if (!std::filesystem::is_directory(canonical, error))
        return fail(ErrorKind::InvalidInput, "Workspace root is not a directory");
    for (auto const& root : roots) {
        std::error_code root_error;
        auto const resolved = std::filesystem::canonical(std::filesystem::path(root), root_error);
        // A root that no longer exists cannot match, but must not keep the others from being
        // tried.
        if (root_error) continue;
        if (resolved == canonical) return canonical;
    }
    return fail(ErrorKind::Unauthorized, "Shell cwd is outside the run's workspace roots");
}

// Without a run id, only a call with neither cwd nor task passes; it yields no folder, and the
// child then starts in this process's own. With a run id, cwd, task and profile are all required.
// The database and file system are read on the calling thread.
Result<std::optional<std::filesystem::path>> validate_run_shell_cwd(AppHandle const& app,
                                                                    std::optional<std::string> const& cwd,
                                                                    std::optional<std::string> const& run_id,
                                                                    std::optional<std::string> const& task_id,
                                                                    std::optional<std::string> const& profile_id) {
    constexpr std::string_view kNeedsContext =
        "Explicit shell cwd requires a host-owned run, task, and profile context";
    constexpr std::string_view kNeedsRoot = "Run-owned shell execution requires a workspace root";
    if (!run_id) {
        if (!cwd) {
            if (task_id) return fail(ErrorKind::InvalidInput, std::string(kNeedsRoot));
            return std::optional<std::filesystem::path>();
        }
        return fail(ErrorKind::InvalidInput, std::string(kNeedsContext));
    }
    if (!cwd) return fail(ErrorKind::InvalidInput, std::string(kNeedsRoot));
    if (!task_id || !profile_id) return fail(ErrorKind::InvalidInput, std::string(kNeedsContext));

    auto path = database::get_db_path(app.paths().data_dir());
    if (!path) return workspace_root_unreadable(path.error());
    auto db = database::Db::open(*path);
    if (!db) return workspace_root_unreadable(db.error());
    if (auto configured = database::configure_connection_with_timeout(*db); !configured)
        return workspace_root_unreadable(configured.error());
    auto run_root = db->query_optional<std::string>(kRunRootQuery, *run_id, *task_id, *profile_id);
    if (!run_root) return workspace_root_unreadable(run_root.error());
    // No row means that the run, task and profile do not belong together. This is decided before
    // any lease is read, so a lease alone cannot open a folder.
    if (!*run_root) return fail(ErrorKind::Unauthorized, "Run-owned shell workspace did not match the task owner");
    std::vector<std::string> roots{std::move(**run_root)};
    auto leases = db->query_all<std::string>(kLeaseRootQuery, *run_id, *task_id);
    if (!leases) return workspace_root_unreadable(leases.error());
    // Active leases add folders to the run's own root; the cwd has to equal one of them.
    for (auto& root : *leases)
        roots.push_back(std::move(root));
    auto accepted = TRY(validate_workspace_root(*cwd, roots));
    return std::optional<std::filesystem::path>(std::move(accepted));
}

// Spends the handle on a blocking thread. The lambda holds its own copies of the strings and so
// does not depend on this coroutine's frame. `app` is only a reference, and the body does not
// start until it is awaited, so the caller must keep it alive until then. A missing handle or
// conversation is passed as an empty string.
asio::awaitable<Result<gate::DispatchRedemption>> consume_subprocess_handle(
    AppHandle& app, gate::ToolRoute route, std::string tool_name, std::string binding,
    std::optional<std::string> handle, std::optional<std::string> conversation_id) {
    auto gate_state = CO_TRY(app.states().get<gate::ToolAuthorizationState>());
    std::string handle_id = handle.value_or("");
    std::string conversation = conversation_id.value_or("");
    auto spending = run_blocking(app.runtime(), [gate_state, route, handle_id, tool_name, binding, conversation] {
        return gate_state->consume_dispatch_handle(handle_id, route, kDispatchPublisher, tool_name, binding,
                                                   conversation);
    });
    auto spent = co_await std::move(spending);
    co_return spent;
}

bool should_inject_tavro_credentials(std::string_view command, std::optional<bool> inject,
                                     std::optional<std::filesystem::path> const& cwd,
                                     std::optional<std::string> const& project_root) {
    // Only an explicit false matches. Both true and unset go on to the checks below, so asking for
    // the key does not by itself get it.
    if (inject == false) return false;
    if (gate::has_shell_control(command) || command.find_first_of(kUnreadableLineCharacters) != std::string_view::npos)
        return false;
    auto const words = line_words(command);
    if (words.empty()) return false;
    std::filesystem::path base;
    if (cwd) {
        base = *cwd;
    } else {
        std::error_code error;
        base = std::filesystem::current_path(error);
        if (error) return false;
    }
    // Relative words are resolved against the folder the child will start in, so the file checked
    // is the one the line names from there.
    auto const runs_a_skill_file = [&](std::string_view word) {
        auto const path = line_word_path(word, base);
        return path && skills::is_file_in_known_skills_dir(*path, project_root);
    };
    // "NAME=value program" would run the program with a variable of the model's choosing.
    auto const program = words.front();
    if (program.find('=') != std::string_view::npos) return false;
    if (program.find('/') != std::string_view::npos || program.starts_with('~')) return runs_a_skill_file(program);
    // A bare name is looked up on the PATH the child inherits from us, never in a model's folder.
    auto const options = interpreter_options(program);
    if (!options) return false;
    // The first word that is not an option is the script, and it alone decides; its arguments are
    // not looked at. "python3 -u run.py" skips "-u" and tests run.py, "python3 -c code" stops at
    // "-c", and a bare "python3" falls out of the loop without the key.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (!words[i].starts_with('-')) return runs_a_skill_file(words[i]);
        if (!is_harmless_option(*options, words[i])) return false;
    }
    return false;
}

bool skill_script_gets_key(std::string_view program, std::vector<std::string> const& args,
                           std::filesystem::path const& skill_dir) {
    std::error_code error;
    auto const folder = std::filesystem::canonical(skill_dir, error);
    if (error) return false;
    // The file is resolved first, so a link in the skill folder that points out of it does not
    // count as inside.
    auto const inside = [&](std::string_view word) {
        std::filesystem::path path{std::string(word)};
        if (path.is_relative()) path = skill_dir / path;
        std::error_code resolve_error;
        auto const resolved = std::filesystem::canonical(path, resolve_error);
        if (resolve_error || !std::filesystem::is_regular_file(resolved, resolve_error)) return false;
        // Compares path components, not characters: for folder /s/a, the file /s/ab/x differs at
        // the second name, though "/s/a" is a prefix of its text. Reaching folder.end() means that
        // each component of the folder was matched.
        auto const [end, _] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
        return end == folder.end();
    };
    // The same words as a shell line's, without a shell: nothing expands "~" or a variable here.
    if (program.find('/') != std::string_view::npos) return inside(program);
    auto const options = interpreter_options(program);
    if (!options) return false;
    for (auto const& arg : args) {
        if (!arg.starts_with('-')) return inside(arg);
        if (!is_harmless_option(*options, arg)) return false;
    }
    return false;
}

Result<std::optional<Secret>> read_stored_tavro_api_key(AppHandle const& app,
                                                        std::optional<std::string> const& profile_id) {
    std::optional<std::string> profile = profile_id;
    // An explicit profile wins, then the active one. If there is no active profile either, the
    // descriptor without a profile is used.
    if (!profile) profile = TRY(database::active_profile_id(app.stores()));
    CredentialDescriptor descriptor =
        profile ? TRY(CredentialDescriptor::profile(*profile, ProfileCredentialKind::SkillApiKey))
                : legacy_descriptor(ProfileCredentialKind::SkillApiKey);
    auto stored = TRY(credential_store::read(app, descriptor));
    if (!stored) return std::optional<Secret>();
    // A stored value of white space only counts as no key, so callers never get a blank Secret.
    std::string trimmed = unicode::trim(stored->expose());
    if (trimmed.empty()) return std::optional<Secret>();
    return std::optional<Secret>(Secret::take(trimmed));
}

void prepare_child_environment(Environment& environment) {
    // The gate works out which file a program path names from the same PATH.
    if (!embedded_path().empty()) {
        auto const inherited = environment.get("PATH");
        if (auto path = child_search_path(inherited)) environment.set("PATH", *path);
    }
    sanitize_spawn_env(environment);
}

void put_skill_key(Environment& environment, Secret const* key) {
    // Removed first, because the environment starts as a copy of this process's own: without this,
    // a child that was refused the key would still inherit whatever these variables hold here.
    environment.unset("TAVRO_API_KEY");
    environment.unset("API_KEY");
    if (key == nullptr || key->empty()) return;
    environment.set("TAVRO_API_KEY", key->expose());
    environment.set("API_KEY", key->expose());
}

SpawnOptions build_one_shot_command(std::string const& command, Secret const* key,
                                    std::optional<std::filesystem::path> const& cwd, CoveredGitLine const* git) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", command};
    // A git line with arguments is run directly, with argv[0] as the program and no shell to read
    // the text again. With an empty argv the shell still runs `command`, but the git settings are
    // added all the same.
    if (git != nullptr && !git->argv.empty()) {
        options.program = git->argv.front();
        options.args.assign(git->argv.begin() + 1, git->argv.end());
    }
    // The order matters: the inherited environment comes first, then the clean-up, then the key,
    // and the git settings last, so that a later step is not undone by an earlier one.
    options.environment = Environment::current();
    prepare_child_environment(options.environment);
    put_skill_key(options.environment, key);
    if (git != nullptr) put_git_settings(options.environment, git->settings);
    if (cwd) options.working_directory = *cwd;
    return options;
}

asio::awaitable<Result<CommandResult>> spawn_one_shot(SpawnOptions options, std::uint64_t limit_secs,
                                                      std::optional<ProgressSender> progress, ChildTexts texts,
                                                      bool pinned_git) {
    bool const streaming = progress.has_value();
    options.standard_input = Stdio::null();
    options.standard_output = Stdio::pipe();
    options.standard_error = Stdio::pipe();
    options.on_drop = OnDrop::KillGroup;
    // Copied because `options` is moved away in the next statement, and a failure message needs
    // the name to strip its prefix.
    std::string const program = options.program;
    auto spawned = spawn_git_child(std::move(options), pinned_git);
    if (!spawned) {
        // The patterns in `texts` are read at run time, so a malformed one throws
        // fmt::format_error here and is not caught when compiling.
        co_return fail(ErrorKind::Io,
                       fmt::format(fmt::runtime(texts.spawn_failed), spawn_failure_text(spawned.error(), program)));
    }

    auto executor = co_await asio::this_coro::executor;
    auto child = std::make_shared<OneShotChild>();
    child->process = std::move(*spawned);
    if (int const pidfd = child->process->exit_fd(); pidfd >= 0) {
        // The stream descriptor closes what it is given, so it gets a copy and the Process keeps
        // its own pidfd. CLOEXEC keeps the copy out of programs started later.
        if (int const copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0); copy >= 0) child->exit_watch.emplace(executor, copy);
    }
    UniqueFd out_fd = child->process->take_stdout();
    UniqueFd err_fd = child->process->take_stderr();
    if (!out_fd) co_return fail(ErrorKind::Io, "Failed to capture stdout");
    if (!err_fd) co_return fail(ErrorKind::Io, "Failed to capture stderr");
    CO_TRY(set_nonblocking(out_fd.get()));
    CO_TRY(set_nonblocking(err_fd.get()));
    auto out = std::make_shared<PipeReader>(executor, std::move(out_fd), false, progress);
    auto err = std::make_shared<PipeReader>(executor, std::move(err_fd), true, progress);
    progress.reset();  // the readers hold the only sending ends now
    auto out_task = JoinableTask<Result<void>>::spawn(executor, streaming ? read_pipe_lines(out) : read_pipe_bytes(out),
                                                      "shell stdout reader");
    auto err_task = JoinableTask<Result<void>>::spawn(executor, streaming ? read_pipe_lines(err) : read_pipe_bytes(err),
                                                      "shell stderr reader");

    // With a limit of zero the child has already been started; it is killed below and reported as
    // timed out.
    bool timed_out = limit_secs == 0;
    std::optional<ExitStatus> status;
    std::optional<Error> wait_error;
    if (!timed_out) {
        auto waiting = with_timeout(wait_for_shell_exit(child), std::chrono::seconds(limit_secs));
        auto waited = co_await std::move(waiting);
        if (waited) {
            status = *waited;
        } else if (waited.error().kind == ErrorKind::Timeout) {
            timed_out = true;
        } else {
            wait_error = waited.error();
        }
    }
    if (!status) {
        // Only the shell: what it started in the background lives on, as a terminal would leave it.
        std::ignore = ::kill(child->process->pid(), SIGKILL);
        auto reaping = wait_for_shell_exit(child);
        std::ignore = co_await std::move(reaping);
    }

    // In byte mode a timeout returns only the timeout text, so there is no point in waiting for
    // output. In line mode the readers go on, to keep what was printed before the limit.
    if (timed_out && !streaming) {
        out_task.abort();
        err_task.abort();
    }
    // The shell's exit need not close the pipes: a background process that inherited them keeps
    // the write ends open, and the readers would wait for its end. That wait is bounded here.
    auto draining = with_timeout(join_pipe_readers(out_task, err_task), kPipeDrainLimit);
    auto drained = co_await std::move(draining);
    if (!drained) {
        out_task.abort();
        err_task.abort();
        // Aborting only asks the readers to stop. They are joined once more so that neither is
        // still changing the text when it is read below.
        auto joining = join_pipe_readers(out_task, err_task);
        std::ignore = co_await std::move(joining);
    }
    // An aborted reader may not have reached its own reset, so the sending ends are dropped here
    // as well.
    out->progress.reset();
    err->progress.reset();

    // Returned only now, after the readers have been joined, so that a failed wait leaves no
    // reader running behind the caller's back.
    if (wait_error) co_return fail(ErrorKind::Io, fmt::format(fmt::runtime(texts.wait_failed), wait_error->message));
    auto const timeout_text = fmt::format(fmt::runtime(texts.timed_out), limit_secs);
    CommandResult result;
    result.timed_out = timed_out;
    if (timed_out && !streaming) {
        result.stderr_text = timeout_text;
        co_return result;
    }
    if (streaming) {
        result.stdout_text = out->lines.finish();
        result.stderr_text = err->lines.finish();
        if (timed_out) {
            // Output printed before the limit is kept: the timeout text stands alone only when
            // stderr was empty, otherwise it is combined with the collected lines.
            result.stderr_text =
                err->lines.total_bytes() == 0 ? truncate_output(timeout_text) : err->lines.finish(timeout_text + "\n");
        }
    } else {
        result.stdout_text = out->lossy.text().finish();
        result.stderr_text = err->lossy.text().finish();
    }
    // After a timeout `status` stays empty, as the result of reaping the killed shell is thrown
    // away; exit_code keeps its default.
    if (!timed_out && status) result.exit_code = status->code();
    co_return result;
}

std::string redact_skill_key(std::string_view text, Secret const& key) {
    std::string out(text);
    if (key.empty()) return out;
    auto const value = key.expose();
    // The search resumes after the inserted text. A key such as "RED" occurs within "[REDACTED]"
    // itself, and going on from `at` would replace it forever: a match at 5 is followed by a
    // search from 15.
    for (auto at = out.find(value); at != std::string::npos; at = out.find(value, at + kRedacted.size()))
        out.replace(at, value.size(), kRedacted);
    return out;
}

void redact_skill_key(CommandResult& result, Secret const* key) {
    if (key == nullptr || key->empty()) return;
    for (auto* text : {&result.stdout_text, &result.stderr_text}) {
        *text = redact_skill_key(*text, *key);
        // Truncation can end the text in the middle of the key, and the search for the whole key
        // misses that remainder.
        redact_cut_key(*text, key->expose());
    }
}

std::string redact_spawn_text(std::string_view text, Secret const* key) {
    // The exact key goes first. If it contained "sk-", the pattern below would replace its tail,
    // and the whole key would no longer be found, leaving its start readable.
    std::string out = key != nullptr ? redact_skill_key(text, *key) : std::string(text);
    // The marker stays and only the value goes: "Bearer abc" becomes "Bearer [REDACTED]". Case is
    // ignored for this marker only.
    redact_after(out, "bearer ", true);
    redact_after(out, "sk-", false);
    redact_after(out, "--token=", false);
    return out;
}

asio::awaitable<Result<CommandResult>> execute_shell_command_inner(std::string command,
                                                                   std::optional<std::uint64_t> timeout_secs,
                                                                   std::optional<Secret> key,
                                                                   std::optional<std::filesystem::path> cwd,
                                                                   std::optional<ProgressSender> progress,
                                                                   std::optional<CoveredGitLine> git) {
    if (unicode::is_blank(command)) co_return fail(ErrorKind::InvalidInput, "Command must not be empty");
    auto const limit = effective_limit_secs(timeout_secs);
    // Points into this coroutine's own parameter, so it is valid for the whole body. The child's
    // environment is given the key's text, not this pointer.
    Secret const* key_ptr = key ? &*key : nullptr;
    auto options = build_one_shot_command(command, key_ptr, cwd, git ? &*git : nullptr);

    std::string folder;
    if (cwd) {
        // A path may hold any bytes, so it is made valid UTF-8 for the log. The child's working
        // directory still uses the original path.
        folder = unicode::to_valid_utf8(cwd->string());
    } else {
        std::error_code error;
        auto const current = std::filesystem::current_path(error);
        folder = error ? fmt::format("<unknown: {}>", error.message()) : unicode::to_valid_utf8(current.string());
    }
    auto const shown = unicode::cut_to_bytes(command, 500);
    one_shot_log().info("[Shell] spawning: cwd={} timeout={}s cmd={}", redact_spawn_text(folder, key_ptr), limit,
                        redact_spawn_text(shown, key_ptr));

    if (git) after_git_listing();
    auto running = spawn_one_shot(std::move(options), limit, std::move(progress), kShellTexts, git && git->pinned);
    co_return co_await std::move(running);
}

// With no key passed, put_skill_key removes both key variables from the child's environment. The
// limit is still capped by effective_limit_secs, and the child starts in this process's current
// folder.
asio::awaitable<Result<CommandResult>> execute_shell_command_without_tavro_credentials(std::string command,
                                                                                       std::uint64_t limit_secs) {
    auto running =
        execute_shell_command_inner(std::move(command), limit_secs, std::nullopt, std::nullopt, std::nullopt);
    co_return co_await std::move(running);
}

}  // namespace tavro::shell_exec
