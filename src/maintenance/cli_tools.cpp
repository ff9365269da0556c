/*
 * Tells whether a coding agent's command-line tool can be found, and answers install requests with
 * a link instead of an installation. check_cli_installed moves cli_program_found to the blocking
 * pool, where it runs "which" and reduces each way of failing to false. install_cli_tool sends the
 * same message twice, in an event and in the error it ends with. In test builds the program run
 * and its time limit can be replaced.
 */
#include "maintenance/cli_tools.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/run_blocking.hpp"

namespace tavro::maintenance {

namespace {

log::Logger& cli_log() {
    static auto& logger = log::get("cli_installer");
    return logger;
}

// A PATH entry on a hung network mount would keep "which" for ever.
constexpr std::chrono::milliseconds kWhichTimeLimit{5000};

#ifdef TAVRO_TEST_BUILD
// Held by both readers and both setters, since a check on the blocking pool may read while a test
// sets a value.
std::mutex g_which_lock;
std::string g_which_for_testing;
std::optional<std::chrono::milliseconds> g_which_limit_for_testing;
#endif

std::chrono::milliseconds which_time_limit() {
#ifdef TAVRO_TEST_BUILD
    std::lock_guard hold(g_which_lock);
    if (g_which_limit_for_testing) return *g_which_limit_for_testing;
#endif
    return kWhichTimeLimit;
}

std::string which_program() {
#ifdef TAVRO_TEST_BUILD
    std::lock_guard hold(g_which_lock);
    if (!g_which_for_testing.empty()) return g_which_for_testing;
#endif
    return "/usr/bin/which";
}

}  // namespace

std::string_view cli_program(CliTool tool) {
    switch (tool) {
        case CliTool::Claude:
            return "claude";
        case CliTool::Codex:
            return "codex";
        case CliTool::Gemini:
            return "agy";
    }
    // Reached only by a value outside the enumerators. With no default label the compiler can
    // still warn when a new tool lacks its case.
    return "claude";
}

std::string_view cli_instructions_url(CliTool tool) {
    switch (tool) {
        case CliTool::Claude:
            return "https://docs.anthropic.com/en/docs/claude-code/setup";
        case CliTool::Codex:
            return "https://developers.openai.com/codex/cli";
        case CliTool::Gemini:
            return "https://antigravity.google/docs/get-started";
    }
    return "";
}

std::string_view cli_wire_name(CliTool tool) { return json_tag(tool); }

bool cli_program_found(std::string_view program) {
    // Our own environment as inherited: the embedded runtime's folders are only ever added to
    // the children's copies, so a tool found here is one the user installed.
    SpawnOptions options;
    options.program = which_program();
    options.args = {std::string(program)};
    options.environment = Environment::current();
    CaptureOptions capture;
    capture.stdout_limit = 4096;
    capture.stderr_limit = 4096;
    // Read once, so the log line below names the limit that was applied even if a test changes it
    // meanwhile.
    auto const limit = which_time_limit();
    capture.time_limit = limit;
    auto ran = run_and_capture(std::move(options), std::move(capture));
    if (!ran) {
        cli_log().debug("[CliInstaller] Failed to check {}: {}", program, ran.error().message);
        return false;
    }
    // A run that timed out still yields a result, so this test has to come before the exit status
    // is used.
    if (ran->timed_out == TimedOut::Yes) {
        cli_log().debug("[CliInstaller] Failed to check {}: which did not answer within {} ms", program, limit.count());
        return false;
    }
    return ran->status.success();
}

boost::asio::awaitable<Result<bool>> check_cli_installed(AppHandle& app, CliTool tool) {
    // On the blocking pool: the command's task waits, the run-time's threads do not.
    auto checking =
        run_blocking(app.runtime(), [tool]() -> Result<bool> { return cli_program_found(cli_program(tool)); });
    // A missing tool arrives as the value false; an error here can only come from running the job,
    // as cli_program_found reports none.
    auto found = co_await std::move(checking);
    co_return found;
}

boost::asio::awaitable<Result<void>> install_cli_tool(AppHandle& app, CliTool tool) {
    auto const url = cli_instructions_url(tool);
    // The event gets a copy of this text and the error takes the original, so the move at the end
    // must come after the payload is built.
    auto message = fmt::format(
        "Automatic installation is disabled on this legacy path. Install from {}, then retry in Tavro.", url);
    // nlohmann::json keeps its keys sorted.
    nlohmann::json payload{{"message", message},
                           {"officialInstructionsUrl", std::string(url)},
                           {"status", "action_required"},
                           {"tool", std::string(cli_wire_name(tool))}};
    (void)app.events().emit("cli-install-status", payload);
    // The event's outcome is dropped above: the caller gets this error whether or not it was
    // delivered.
    co_return fail(ErrorKind::Unavailable, std::move(message));
}

#ifdef TAVRO_TEST_BUILD
void set_which_program_for_testing(std::string program) {
    std::lock_guard hold(g_which_lock);
    g_which_for_testing = std::move(program);
}

void set_which_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard hold(g_which_lock);
    g_which_limit_for_testing = limit;
}
#endif

}  // namespace tavro::maintenance
