/*
 * Turns a request for a shell line, a skill script or a network diagnosis into a child process,
 * and the child's result into JSON. A shell line passes through check_and_spend (folder, binding,
 * gate handle, git settings), then shell_key, then the run, and its output has the key hidden
 * before it goes out. A skill script spends its handle first, bound to the raw call, and only then
 * are its folder, argv and variables checked. The order matters: no key is read and no requested
 * program starts before the gate has accepted the handle. The diagnosis takes neither handle nor
 * key and runs fixed probes one after another.
 */
#include "shell_exec/shell_commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/ascii.hpp"
#include "core/event_emitter.hpp"
#include "core/joinable_task.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/spawn_env.hpp"
#include "core/unicode.hpp"
#include "gate/capability_lease.hpp"
#include "gate/classification.hpp"
#include "mcp/servers.hpp"
#include "shell_exec/one_shot.hpp"
#include "skills/known_skill_folders.hpp"

namespace tavro::shell_exec {

namespace asio = boost::asio;

namespace {

// The static reference is looked up on the first call and reused afterwards; C++ makes that first
// initialisation thread-safe.
log::Logger& shell_commands_log() {
    static auto& logger = log::get("shell");
    return logger;
}

// Fills the same three slots as kShellTexts, so spawn_one_shot can report a skill's time-out,
// failed start or failed wait in the skill's own words.
constexpr ChildTexts kSkillScriptTexts{"Skill script timed out after {} seconds", "Failed to spawn skill script: {}",
                                       "Skill script execution failed: {}"};

// Variables that choose the program (a bare argv[0] is looked up on the child's PATH), the
// libraries it loads, the code an interpreter runs first or reads as code (bash's trace prompt and
// options, a function imported from the environment, a start-up file, a cache of compiled code),
// or a program it starts of its own accord (a pager, an editor, a password prompt, a wrapper).
// Besides these, every prefix and suffix below and every name sanitize_spawn_env removes; all
// compared ignoring ASCII case.
constexpr std::array<std::string_view, 59> kRefusedEnvNames = {
    "PATH",
    "HOME",
    "XDG_CONFIG_HOME",
    "NODE_OPTIONS",
    "NODE_PATH",
    "NODE_REPL_EXTERNAL_MODULE",
    "NODE_COMPILE_CACHE",
    "PYTHONPATH",
    "PYTHONSTARTUP",
    "PYTHONHOME",
    "PYTHONUSERBASE",
    "PYTHONWARNINGS",
    "PYTHONBREAKPOINT",
    "PYTHONPLATLIBDIR",
    "PYTHONPYCACHEPREFIX",
    "PYTHONEXECUTABLE",
    "PERL5LIB",
    "PERLLIB",
    "PERL5OPT",
    "PERL5DB",
    "PERLDB_OPTS",
    "RUBYLIB",
    "RUBYOPT",
    "RUBYGEMS_GEMDEPS",
    "RUBYSHELL",
    "BUNDLE_GEMFILE",
    "GEM_HOME",
    "GEM_PATH",
    "GCONV_PATH",
    "GLIBC_TUNABLES",
    "JAVA_TOOL_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "_JAVA_OPTIONS",
    "CLASSPATH",
    "BASH_ENV",
    "ENV",
    "SHELLOPTS",
    "BASHOPTS",
    "PS0",
    "PS1",
    "PS2",
    "PS3",
    "PS4",
    "PROMPT_COMMAND",
    "BASH_LOADABLES_PATH",
    "FPATH",
    "MODULE_PATH",
    "ZDOTDIR",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "OPENSSL_CONF",
    "OPENSSL_ENGINES",
    "OPENSSL_MODULES",
    "PAGER",
    "EDITOR",
    "VISUAL",
    "BROWSER",
    "SHELL",
    "TAVRO_PLAYWRIGHT_MCP_COMMAND",
};
// BASH_FUNC_<name>%% is how bash imports a function: a script's own "echo" could be the model's.
constexpr std::array<std::string_view, 8> kRefusedEnvPrefixes = {"LD_",     "GIT_",   "NPM_CONFIG_", "LUA_",
                                                                 "DOTNET_", "CARGO_", "RUSTC",       "BASH_FUNC_"};
// Matched at the end of the name, so "SSH_ASKPASS" and "SUDO_ASKPASS" are both refused without
// being listed one by one.
constexpr std::array<std::string_view, 1> kRefusedEnvSuffixes = {"_ASKPASS"};

#ifdef TAVRO_TEST_BUILD
constexpr std::string_view kDiagnosticPingAddress = "127.0.0.1";
#else
// A numeric address needs no name lookup, so the ping can succeed while the resolver is broken and
// the two failures can be told apart.
constexpr std::string_view kDiagnosticPingAddress = "8.8.8.8";
#endif

// The vendor API's origin as the diagnostic probes it; a test build never leaves this machine.
std::string diagnostic_origin() {
    auto origin = vendor_api_origin();
#ifdef TAVRO_TEST_BUILD
    if (!origin.starts_with("http://127.0.0.1:") && !origin.starts_with("https://127.0.0.1"))
        origin = "https://127.0.0.1";
#endif
    return origin;
}

[[maybe_unused]] std::string origin_host(std::string_view origin) {
    if (auto const scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    return std::string(origin.substr(0, origin.find_first_of(":/")));
}

// The working-folder check and the binding, in one blocking job.
struct CheckedShellCwd {
    // Where the child will run. It can name a folder the binding does not mention, because the
    // home folder is filled in after the binding was made.
    std::optional<std::filesystem::path> cwd;
    // What the gate compares with the approval; it is moved into the spending step and not needed
    // afterwards.
    std::string binding;
};

// A chat's command (no run) runs in the folder the page names for its conversation, bound into the
// approval like a run's; with none, in the home folder, never this program's own working folder.
Result<std::optional<std::filesystem::path>> chat_shell_folder(std::optional<std::string> const& chat_folder) {
    // An absent chat folder is a valid answer, not an error: the caller goes on to the home
    // folder.
    if (!chat_folder) return std::optional<std::filesystem::path>();
    std::error_code error;
    auto const canonical = std::filesystem::canonical(std::filesystem::path(*chat_folder), error);
    // Absoluteness is tested on the text as given, because canonical() always answers an absolute
    // path: "src" would otherwise be resolved against this program's own working folder and
    // accepted.
    if (error || !std::filesystem::path(*chat_folder).is_absolute() ||
        !std::filesystem::is_directory(canonical, error)) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("The chat's folder is not a folder on this computer: {}", *chat_folder));
    }
    // The resolved path is returned, so the binding and the child both use the real folder behind
    // any symbolic link.
    return std::optional<std::filesystem::path>(canonical);
}

Result<CheckedShellCwd> check_shell_cwd(AppHandle const& app, std::string const& command,
                                        std::optional<std::string> const& cwd, std::optional<std::string> const& run_id,
                                        std::optional<std::string> const& task_id,
                                        std::optional<std::string> const& profile_id,
                                        std::optional<std::string> const& chat_folder) {
    // A call belongs either to a run or to a chat. Taking both would let the run's folder win
    // below and silently ignore the chat's, so the mix is refused before anything is looked up.
    if (chat_folder && (run_id || task_id || cwd))
        return fail(ErrorKind::InvalidInput, "A chat folder is not taken for a run's shell command");
    auto folder = TRY(validate_run_shell_cwd(app, cwd, run_id, task_id, profile_id));
    // Reached without a folder for a call that names no cwd, run or task; the chat's folder, if
    // any, then takes its place before the binding is made.
    if (!folder) folder = TRY(chat_shell_folder(chat_folder));
    // The binding call takes a view of this text, so the string has to stay alive in a local until
    // that call returns.
    std::optional<std::string> folder_text;
    if (folder && unicode::is_valid_utf8(folder->string())) folder_text = folder->string();
    auto binding = gate::binding_for_shell(
        command, folder_text ? std::optional<std::string_view>(*folder_text) : std::optional<std::string_view>());
    // Bound as no folder, as the approval asked: the home folder is where a line with none runs.
    if (!folder && !run_id) {
        std::error_code error;
        // The error-code overload reports a missing or unreadable home instead of throwing; the
        // folder then stays empty and the call goes on without one.
        if (auto home = user_home_dir(); home && std::filesystem::is_directory(*home, error)) folder = *home;
    }
    return CheckedShellCwd{.cwd = std::move(folder), .binding = std::move(binding)};
}

// The checked folder, and how a git line that a lease covered runs.
struct SpentShellLine {
    std::optional<std::filesystem::path> cwd;
    // None for a line the user approved and for a line whose program is not git.
    std::optional<CoveredGitLine> git;
};

// Steps shared by both shell commands up to the spent handle. A lease covers a line without the
// user seeing it, so a git line it covers starts none of the repository's own programs; a line the
// user approved runs as shown.
asio::awaitable<Result<SpentShellLine>> check_and_spend(
    AppHandle& app, std::string command, std::optional<std::string> cwd, std::optional<std::string> run_id,
    std::optional<std::string> task_id, std::optional<std::string> profile_id, std::optional<std::string> auth_handle,
    std::optional<std::string> conversation_id, std::optional<std::string> chat_folder) {
    // The job runs on another thread, so it takes copies of the strings and only a pointer to the
    // app, which has to outlive the wait.
    AppHandle const* handle = &app;
    auto checking = run_blocking(app.runtime(), [handle, command, cwd, run_id, task_id, profile_id, chat_folder] {
        return check_shell_cwd(*handle, command, cwd, run_id, task_id, profile_id, chat_folder);
    });
    auto checked = co_await std::move(checking);
    auto cwd_and_binding = CO_TRY(std::move(checked));
    // Spent only after the folder check has passed, so a refused folder costs no use of the
    // handle. The strings moved here are not read again in this function.
    auto spending = consume_subprocess_handle(app, gate::ToolRoute::Shell, std::string(kShellToolName),
                                              std::move(cwd_and_binding.binding), std::move(auth_handle),
                                              std::move(conversation_id));
    auto spent = co_await std::move(spending);
    auto redemption = CO_TRY(std::move(spent));
    SpentShellLine line{.cwd = std::move(cwd_and_binding.cwd), .git = std::nullopt};
    // lease_id is set only when a lease covered the line. A git line without it skips this block
    // and keeps an empty git field.
    if (redemption.lease_id && gate::command_program(command) == "git") {
        auto folder = line.cwd;
        // The listing gets an environment prepared the same way as the child's, so git is looked
        // up on the same PATH and its settings are read under the same conditions.
        auto listing = run_blocking(app.runtime(), [command, folder] {
            auto environment = Environment::current();
            prepare_child_environment(environment);
            return covered_git_line(command, folder, environment);
        });
        auto listed = co_await std::move(listing);
        // A failed listing ends the call: the covered line does not fall back to running without
        // its settings.
        line.git = CO_TRY(std::move(listed));
    }
    co_return line;
}

// The decision looks at files (the line's program or script), so it runs on the pool with the read.
asio::awaitable<Result<std::optional<Secret>>> shell_key(AppHandle& app, std::string const& command,
                                                         std::optional<bool> inject,
                                                         std::optional<std::filesystem::path> const& folder,
                                                         std::optional<std::string> profile_id,
                                                         std::optional<std::string> project_root) {
    // The command and the folder arrive by reference in a coroutine that starts only when awaited,
    // so the caller must keep both alive and unmoved until it has finished. The job below works on
    // its own copies.
    AppHandle const* handle = &app;
    auto reading = run_blocking(app.runtime(), [handle, command, inject, folder, profile_id, project_root] {
        // The open project's root, as the page gives it; anything but a folder widens nothing.
        std::error_code error;
        auto const root =
            project_root && std::filesystem::is_directory(*project_root, error) ? project_root : std::nullopt;
        // A line that does not qualify gives a successful result holding no key, and the keyring
        // is not touched for it.
        if (!should_inject_tavro_credentials(command, inject, folder, root)) return Result<std::optional<Secret>>();
        return read_stored_tavro_api_key(*handle, profile_id);
    });
    co_return co_await std::move(reading);
}

// Runs as a task of its own beside the child, so it owns its id, queue end and key; only the app
// is a pointer, valid because the streaming command joins this task before it returns. It ends
// when receive yields no chunk.
asio::awaitable<Result<void>> forward_shell_progress(AppHandle* app, std::string tool_call_id,
                                                     Receiver<StreamChunk> chunks, std::optional<Secret> key) {
    for (;;) {
        auto receiving = chunks.receive();
        auto chunk = co_await std::move(receiving);
        if (!chunk) break;
        nlohmann::ordered_json payload;
        payload["toolCallId"] = tool_call_id;
        // Live chunks leave long before the final answer is cleaned, so the key has to be hidden
        // here as well. Without a key the text is moved out unchanged.
        payload["chunk"] = key ? redact_skill_key(chunk->text, *key) : std::move(chunk->text);
        payload["isStderr"] = chunk->is_stderr;
        // A failed emit costs that one chunk: it is logged and the loop goes on draining the
        // queue.
        if (auto emitted = app->events().emit(kShellProgressEvent, payload); !emitted) {
            shell_commands_log().warn("[Shell] Failed to emit shell://progress for {}: {}", tool_call_id,
                                      emitted.error().message);
        }
    }
    co_return Result<void>{};
}

// Compares plain ASCII ranges, so the locale has no say and bytes of non-ASCII letters are
// refused. "." and "/" are outside the set too, which keeps a slug to a single folder name and
// rules out "..".
bool is_slug_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Builds a log text such as ["a b", "x"]. The order of the steps counts: dump() throws on invalid
// UTF-8, so the bytes are repaired first, and the key is replaced before quoting, since escaping
// could change its characters and hide it from the search.
std::string quoted_args(std::vector<std::string> const& args, Secret const* key) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += nlohmann::json(redact_spawn_text(unicode::to_valid_utf8(args[i]), key)).dump();
    }
    return out + "]";
}

// A missing exit code becomes JSON null, which keeps it apart from a real 0. Both outputs are
// trimmed, so the line feed that echo adds does not show.
nlohmann::json diagnostic_to_json(CommandResult const& result) {
    return nlohmann::json{{"exit_code", result.exit_code ? nlohmann::json(*result.exit_code) : nlohmann::json(nullptr)},
                          {"stderr", unicode::trim(result.stderr_text)},
                          {"stdout", unicode::trim(result.stdout_text)},
                          {"timed_out", result.timed_out}};
}

// Folds an error into a result with the message as standard error, so one probe that cannot run
// still gets its entry and the probes after it go on.
asio::awaitable<CommandResult> run_diagnostic_command(std::string command, std::uint64_t limit_secs) {
    auto running = execute_shell_command_without_tavro_credentials(std::move(command), limit_secs);
    auto ran = co_await std::move(running);
    if (ran) co_return std::move(*ran);
    CommandResult failed;
    failed.stderr_text = ran.error().message;
    co_return failed;
}

// A skill's git run: the same program and options before the subcommand, in the run's folder and
// environment. The argv must read word for word as the gate read the joined line.
asio::awaitable<Result<CoveredGitLine>> covered_git_run_settings(AppHandle& app, SpawnOptions const& child,
                                                                 std::vector<std::string> const& argv) {
    // Joined with single spaces so that the gate's reader can split it again. An argument with a
    // space does not survive this: for git, -C, "my dir", status the second option reads back as
    // "my", differs from argv and the run is refused below.
    std::string joined;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += argv[i];
    }
    auto const start = gate::git_options_before_subcommand(joined);
    // The size test comes first because std::equal with three iterators reads as many words from
    // argv as there are options; with fewer words it would run past the end.
    if (!start || start->options.size() + 1 > argv.size() ||
        !std::equal(start->options.begin(), start->options.end(), argv.begin() + 1)) {
        co_return fail(ErrorKind::InvalidInput, "Could not read git's filter drivers: the run is no plain git run");
    }
    // With no subcommand, as in "git --version", the fixed pins are enough: nothing is listed and
    // the start is not pinned.
    if (!start->has_subcommand) co_return CoveredGitLine{.settings = covered_git_pins(), .argv = {}, .pinned = false};
    // The subcommand sits at index options + 1, so argv needs options + 2 words: with two options,
    // such as -C and its folder, at least four.
    if (argv.size() < start->options.size() + 2)
        co_return fail(ErrorKind::InvalidInput, "Could not read git's filter drivers: the run is no plain git run");
    bool const pinned = pinned_git_subcommand(argv[start->options.size() + 1]);
    // Copies the child's program, folder and environment, and the options that can point git at
    // another repository, so the settings read are those of the repository the child will work in.
    SpawnOptions listing;
    listing.program = child.program;
    listing.args = start->options;
    listing.environment = child.environment;
    listing.working_directory = child.working_directory;
    auto reading = run_blocking(
        app.runtime(), [listing = std::move(listing), pinned] { return covered_git_settings(listing, pinned); });
    auto read = co_await std::move(reading);
    auto settings = CO_TRY(std::move(read));
    // argv stays empty because the skill run keeps its own arguments; its caller takes only the
    // settings and the pinned flag from here.
    co_return CoveredGitLine{.settings = std::move(settings), .argv = {}, .pinned = pinned};
}

}  // namespace

// Answers once, after the child has ended. The first failing step ends the call with its error and
// the later ones do not run; a handle already spent is not given back here.
asio::awaitable<Result<nlohmann::ordered_json>> execute_shell_command(
    AppHandle& app, std::string command, std::optional<std::uint64_t> timeout_secs,
    std::optional<bool> inject_tavro_credentials, std::optional<std::string> auth_handle,
    std::optional<std::string> profile_id, std::optional<std::string> cwd, std::optional<std::string> run_id,
    std::optional<std::string> task_id, std::optional<std::string> conversation_id,
    std::optional<std::string> project_root, std::optional<std::string> chat_folder) {
    // command and profile_id are copied because the key step and the run still need them; the
    // other strings are used only here and are moved.
    auto checking = check_and_spend(app, command, std::move(cwd), std::move(run_id), std::move(task_id), profile_id,
                                    std::move(auth_handle), std::move(conversation_id), std::move(chat_folder));
    auto checked = co_await std::move(checking);
    auto spent = CO_TRY(std::move(checked));
    // Decided with the folder the child will really run in, so a relative script path is resolved
    // as the child would resolve it. This has to happen before spent.cwd is moved into the run.
    auto keying =
        shell_key(app, command, inject_tavro_credentials, spent.cwd, std::move(profile_id), std::move(project_root));
    auto keyed = co_await std::move(keying);
    auto key = CO_TRY(std::move(keyed));
    // The run takes the key itself, so a clone stays behind to find the key in the output
    // afterwards.
    auto kept = key ? std::optional<Secret>(key->clone()) : std::nullopt;
    // No progress sender is passed, so a time-out discards the output read so far, unlike in the
    // streaming command.
    auto running = execute_shell_command_inner(std::move(command), timeout_secs, std::move(key), std::move(spent.cwd),
                                               std::nullopt, std::move(spent.git));
    auto ran = co_await std::move(running);
    auto result = CO_TRY(std::move(ran));
    // Has to come before the JSON is built, because the answer is made from these two streams.
    redact_skill_key(result, kept ? &*kept : nullptr);
    co_return command_result_json(result);
}

// Follows the same steps as execute_shell_command, but also sends lines while the child runs, and
// a time-out keeps what was read. The answer at the end still holds the whole result, so a caller
// can ignore the events.
asio::awaitable<Result<nlohmann::ordered_json>> execute_shell_command_streaming(
    AppHandle& app, std::string command, std::optional<std::uint64_t> timeout_secs,
    std::optional<bool> inject_tavro_credentials, std::optional<std::string> auth_handle,
    std::optional<std::string> profile_id, std::optional<std::string> cwd, std::optional<std::string> run_id,
    std::optional<std::string> task_id, std::string tool_call_id, std::optional<std::string> conversation_id,
    std::optional<std::string> project_root, std::optional<std::string> chat_folder) {
    auto checking = check_and_spend(app, command, std::move(cwd), std::move(run_id), std::move(task_id), profile_id,
                                    std::move(auth_handle), std::move(conversation_id), std::move(chat_folder));
    auto checked = co_await std::move(checking);
    auto spent = CO_TRY(std::move(checked));
    // The id is the only field that ties a progress event to its call, so a blank one is refused
    // before the key is read or a child started.
    if (unicode::is_blank(tool_call_id)) co_return fail(ErrorKind::InvalidInput, "tool_call_id must not be empty");
    auto keying =
        shell_key(app, command, inject_tavro_credentials, spent.cwd, std::move(profile_id), std::move(project_root));
    auto keyed = co_await std::move(keying);
    auto key = CO_TRY(std::move(keyed));
    auto kept = key ? std::optional<Secret>(key->clone()) : std::nullopt;

    // The queue is bounded and the child's reader does not wait for it: beyond 256 waiting lines,
    // new ones are missing from the live view. The final answer comes from the run's result, not
    // from this queue.
    auto channel = make_channel<StreamChunk>(kProgressQueueCapacity);
    auto executor = co_await asio::this_coro::executor;
    // Started before the child so that the queue is drained from the first line on. It gets a key
    // clone of its own, as the key goes to the run and the kept copy is needed at the end.
    auto forwarder = JoinableTask<Result<void>>::spawn(
        executor,
        forward_shell_progress(&app, tool_call_id, std::move(channel.second),
                               kept ? std::optional<Secret>(kept->clone()) : std::nullopt),
        "shell progress forwarder");
    // The sender is moved in, so this function keeps no end of the queue open; the join below
    // waits for a forwarder that stops only when no more chunks come.
    auto running = execute_shell_command_inner(std::move(command), timeout_secs, std::move(key), std::move(spent.cwd),
                                               std::move(channel.first), std::move(spent.git));
    auto ran = co_await std::move(running);
    // Joined before the run's error is looked at, so the forwarder has ended on the failure path
    // too and the last events go out before the answer. Its own result is dropped: trouble with
    // progress does not change the command's outcome.
    auto joining = forwarder.join();
    std::ignore = co_await std::move(joining);
    auto result = CO_TRY(std::move(ran));
    redact_skill_key(result, kept ? &*kept : nullptr);
    co_return command_result_json(result);
}

// Answers the folder that the skill lookup found, not the caller's text; the caller runs the
// script in that folder and measures the key decision against it.
Result<std::filesystem::path> validate_skill_script_cwd(std::string_view skill_slug, std::string const& cwd,
                                                        std::optional<std::string> const& project_root) {
    auto const slug = unicode::trim(skill_slug);
    if (slug.empty()) return fail(ErrorKind::InvalidInput, "skill_slug must not be empty");
    // Works on the trimmed slug: " my-skill " passes as "my-skill", while "a/b" is refused at the
    // slash.
    for (char c : slug) {
        if (!is_slug_character(c))
            return fail(ErrorKind::InvalidInput, "skill_slug may contain only letters, numbers, '-' and '_'");
    }
    std::error_code error;
    // With the error-code overload, a path that cannot be examined counts as no directory instead
    // of throwing.
    if (!std::filesystem::is_directory(std::filesystem::path(cwd), error))
        return fail(ErrorKind::InvalidInput, fmt::format("skill cwd is not a directory: {}", cwd));
    // Only the folder the slug finds in a skills folder of ours: a copy elsewhere, whatever its
    // name, holds code nobody installed.
    auto folder = skills::known_skill_dir_of(slug, std::filesystem::path(cwd), project_root);
    if (!folder) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("skill cwd must be the runtime directory for '{}', got '{}'", slug, cwd));
    }
    return std::move(*folder);
}

// Only the program name is trimmed; the arguments stay as given, blanks included, since spaces can
// be meant there: {" node ", " a"} gives the program "node" and the argument " a".
Result<SkillProgram> validate_skill_script_argv(std::vector<std::string> const& argv) {
    // Must come before front(), which is undefined on an empty vector.
    if (argv.empty()) return fail(ErrorKind::InvalidInput, "argv must include a program");
    auto program = unicode::trim(argv.front());
    if (program.empty()) return fail(ErrorKind::InvalidInput, "argv[0] must not be empty");
    return SkillProgram{.program = std::move(program), .args = {argv.begin() + 1, argv.end()}};
}

// True when any one of the lists matches. "ld_preload" falls to the prefix "LD_" and
// "RUSTC_WRAPPER" to "RUSTC", whereas an entry such as "PATH" matches the whole name only, so it
// does not catch "MY_PATH".
bool is_refused_skill_env_name(std::string_view name) {
    auto const starts_with = [&](std::string_view prefix) {
        return name.size() >= prefix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix);
    };
    // The size test guards the subtraction: for the name "X" and an eight-character suffix it
    // would wrap round to a huge offset and substr would throw.
    auto const ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && ascii_iequals(name.substr(name.size() - suffix.size()), suffix);
    };
    if (std::any_of(kRefusedEnvPrefixes.begin(), kRefusedEnvPrefixes.end(), starts_with)) return true;
    if (std::any_of(kRefusedEnvSuffixes.begin(), kRefusedEnvSuffixes.end(), ends_with)) return true;
    auto const equals = [&](std::string_view refused) { return ascii_iequals(name, refused); };
    // The host's leftover names are refused as well, because a call's variables are applied after
    // the environment was prepared and could otherwise put back what was just removed.
    return std::any_of(kRefusedEnvNames.begin(), kRefusedEnvNames.end(), equals) ||
           std::any_of(kHostLeftoverVariables.begin(), kHostLeftoverVariables.end(), equals);
}

// One refused name fails the whole call instead of being dropped, so a script does not run with
// fewer variables than the approval showed. The error names the variable but not its value.
Result<void> validate_skill_script_env(std::map<std::string, std::string> const& env) {
    for (auto const& [name, value] : env) {
        if (is_refused_skill_env_name(name)) {
            return fail(
                ErrorKind::Unauthorized,
                fmt::format("env may not set {}: it makes the program load code the approval did not cover", name));
        }
    }
    return {};
}

asio::awaitable<Result<nlohmann::ordered_json>> run_skill_script(
    AppHandle& app, std::string skill_slug, std::string cwd, std::vector<std::string> argv,
    std::optional<std::map<std::string, std::string>> env, std::optional<std::uint64_t> timeout_secs,
    std::optional<bool> inject_tavro_credentials, std::optional<std::string> auth_handle,
    std::optional<std::string> profile_id, std::optional<std::string> project_root,
    std::optional<std::string> conversation_id) {
    // The gate bound the call's own cwd and env through this function; a run in another folder or
    // environment does not match the handle.
    auto binding = gate::binding_for_skill(skill_slug, argv, cwd, env.value_or(std::map<std::string, std::string>{}));
    // The binding is made from the slug, argv, folder and variables exactly as the call gave them,
    // before trimming or resolving, so it can match what was approved. A refusal in the checks
    // below comes after the use is spent.
    auto spending = consume_subprocess_handle(app, gate::ToolRoute::Skill, std::string(kSkillScriptToolName),
                                              std::move(binding), std::move(auth_handle), std::move(conversation_id));
    auto spent = co_await std::move(spending);
    auto redemption = CO_TRY(std::move(spent));
    auto folder = CO_TRY(validate_skill_script_cwd(skill_slug, cwd, project_root));
    auto program = CO_TRY(validate_skill_script_argv(argv));
    if (env) CO_TRY(validate_skill_script_env(*env));
    // The key is the skill's: only a script of the skill's own folder gets it, whichever program
    // an approval or a lease let run.
    std::optional<Secret> key;
    // An absent choice compares unequal to false, so it counts as yes; only an explicit false
    // skips the key.
    if (inject_tavro_credentials != false) {
        AppHandle const* handle = &app;
        // Takes copies of program and folder, since both are still needed here when the child's
        // options are filled in.
        auto reading = run_blocking(app.runtime(), [handle, profile_id, program, folder] {
            if (!skill_script_gets_key(program.program, program.args, folder)) return Result<std::optional<Secret>>();
            return read_stored_tavro_api_key(*handle, profile_id);
        });
        auto read = co_await std::move(reading);
        key = CO_TRY(std::move(read));
    }
    // With the limits of the shared header, an absent value gives 30 seconds and a request for 900
    // gives 300.
    auto const limit = effective_limit_secs(timeout_secs);

    auto const embedded = embedded_path();
    SpawnOptions options;
    // The program is resolved here to what will be started, and the git listing later reuses this
    // result. An empty embedded path is passed on as none.
    options.program = mcp::resolve_command_in_embedded_path(
        program.program, embedded.empty() ? std::optional<std::string>() : std::optional<std::string>(embedded));
    options.args = std::move(program.args);
    options.working_directory = folder;
    options.environment = Environment::current();
    prepare_child_environment(options.environment);
    // The call's variables go on top of the prepared environment; their names have already passed
    // validate_skill_script_env.
    if (env) {
        for (auto const& [name, value] : *env)
            options.environment.set(name, value);
    }
    // Points into the local key, which lives until the coroutine ends, so the pointer stays good
    // for the log line and the final redaction.
    Secret const* key_ptr = key ? &*key : nullptr;
    // Comes after the call's variables on purpose: it removes TAVRO_API_KEY and API_KEY before
    // setting them, so a value the call supplied under either name does not reach the child, even
    // when there is no stored key.
    put_skill_key(options.environment, key_ptr);
    bool pinned = false;
    if (redemption.lease_id && gate::command_program(program.program) == "git") {
        // Needs the finished program, folder and environment, because the listing copies them from
        // options.
        auto listing = covered_git_run_settings(app, options, argv);
        auto listed = co_await std::move(listing);
        auto git = CO_TRY(std::move(listed));
        // Added only after the listing has been read, so the listing sees the repository's own
        // settings and the child gets the overriding ones.
        put_git_settings(options.environment, git.settings);
        pinned = git.pinned;
        after_git_listing();
    }

    // Written before the spawn because options is moved into it. Paths and arguments need not be
    // valid UTF-8, so each is repaired first and then has secrets replaced.
    shell_commands_log().info(
        "[SkillScript] spawning: skill={} cwd={} timeout={}s program={} args={}", unicode::trim(skill_slug),
        redact_spawn_text(unicode::to_valid_utf8(folder.native()), key_ptr), limit,
        redact_spawn_text(unicode::to_valid_utf8(options.program), key_ptr), quoted_args(options.args, key_ptr));
    auto running = spawn_one_shot(std::move(options), limit, std::nullopt, kSkillScriptTexts, pinned);
    auto ran = co_await std::move(running);
    auto result = CO_TRY(std::move(ran));
    redact_skill_key(result, key_ptr);
    co_return command_result_json(result);
}

// Each entry holds the key of its JSON object, the shell line and its limit in seconds.
std::vector<DiagnosticProbe> diagnostic_probes() {
    auto const origin = diagnostic_origin();
#ifdef TAVRO_TEST_BUILD
    std::string const host = "127.0.0.1";
#else
    // getaddrinfo wants a bare host name, so the scheme, port and path are cut off; curl below
    // gets the full origin.
    std::string const host = origin_host(origin);
#endif
    // The doubled braces are fmt's escape: curl receives %{http_code}. Its own 5 second limit lies
    // below the 10 given to the child, so curl normally ends by itself and reports why. Without
    // its fail option curl exits 0 for an HTTP error status too, so this probe passes on any HTTP
    // reply, even a 500.
    return {
        {"dns_resolve",
         fmt::format("python3 -c \"import socket; print(socket.getaddrinfo('{}', 443)[0][4][0])\"", host), 5},
        {"http_connect", fmt::format("curl -sS -o /dev/null -w '%{{http_code}}' --max-time 5 {}/health", origin), 10},
        {"shell_path", "echo $PATH", 2},
        {"resolver_config", "cat /etc/resolv.conf 2>&1", 2},
        // ping's own status: dash has no pipefail, so a plain "| tail -2" would answer tail's.
        {"ip_reachable",
         fmt::format("out=$(ping -c 1 -W 3 {} 2>&1); status=$?; printf '%s\\n' \"$out\" | tail -2; exit $status",
                     kDiagnosticPingAddress),
         5},
    };
}

// The probes run in turn, so their limits add up: 5 + 10 + 2 + 2 + 5 makes 24 seconds at worst,
// apart from the time for draining pipes. A failing probe shows up in the answer and does not make
// the call itself fail.
asio::awaitable<Result<nlohmann::json>> diagnose_shell_network() {
    nlohmann::json answer = nlohmann::json::object();
    std::map<std::string, bool> passed;
    // Taken by reference so that the command can be moved out; the name and the limit are still
    // read from the same entry.
    for (auto& probe : diagnostic_probes()) {
        auto running = run_diagnostic_command(std::move(probe.command), probe.limit_secs);
        auto result = co_await std::move(running);
        // Comparing an empty optional with 0 gives false, so a probe without an exit code counts
        // as failed.
        passed[std::string(probe.name)] = result.exit_code == 0;
        answer[std::string(probe.name)] = diagnostic_to_json(result);
    }
    answer["dns_ok"] = passed["dns_resolve"];
    answer["http_ok"] = passed["http_connect"];
    answer["ip_ok"] = passed["ip_reachable"];
    // The ping is left out of the verdict: with dns_ok and http_ok true and ip_ok false,
    // overall_pass is still true.
    answer["overall_pass"] = passed["dns_resolve"] && passed["http_connect"];
    co_return answer;
}

}  // namespace tavro::shell_exec
