// A streamed shell line against the core's plain capture of the same output:
//   - BM_StreamedShellLines: execute_shell_command_streaming of a line printing 10,000 lines, with
//     its dispatch handle spent at the gate, one "shell://progress" event per line through the
//     256-line queue and the capped answer;
//   - BM_RunAndCapture: run_and_capture of the same /bin/sh line, both outputs collected whole.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "shell_exec/shell_commands.hpp"

namespace {

constexpr char const* kTenThousandLines =
    "i=0; while [ $i -lt 10000 ]; do echo \"line $i of the streamed output\"; "
    "i=$((i+1)); done";

std::filesystem::path bench_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-shell-bench.XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    return made == nullptr ? std::filesystem::path() : std::filesystem::path(made);
}

struct ShellApp {
    std::filesystem::path home = bench_home();
    tavro::AppPaths paths{tavro::BaseDirectories{
        .data = home / "data", .config = home / "config", .cache = home / "cache", .state = home / "state"}};
    tavro::StoreFiles stores{paths.data_dir()};
    tavro::ListenerOnlyEmitter events;
    std::unique_ptr<tavro::Runtime> runtime = std::move(*tavro::Runtime::start());
    tavro::StateRegistry states;
    tavro::AppHandle app{tavro::AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    std::shared_ptr<tavro::gate::ToolAuthorizationState> gate =
        tavro::gate::ToolAuthorizationState::for_data_dir(paths.data_dir());

    ShellApp() { (void)states.put(gate); }
    ~ShellApp() {
        runtime->stop();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    std::string handle(std::string const& command) {
        auto minted = gate->mint_handle("bench", tavro::gate::ToolRoute::Shell, "tavro", "execute_command",
                                        tavro::gate::binding_for_shell(command, std::nullopt), {});
        return minted && *minted ? **minted : std::string();
    }
};

void BM_StreamedShellLines(benchmark::State& state) {
    ShellApp shell;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto handle = shell.handle(kTenThousandLines);
        state.ResumeTiming();
        auto done =
            boost::asio::co_spawn(shell.runtime->executor(),
                                  tavro::shell_exec::execute_shell_command_streaming(
                                      shell.app, kTenThousandLines, 60, false, handle, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, "bench-call", "bench", std::nullopt, std::nullopt),
                                  boost::asio::use_future);
        auto answer = done.get();
        if (!answer) return state.SkipWithError(answer.error().message.c_str());
        bytes += (*answer)["stdout"].get<std::string>().size();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(BM_StreamedShellLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunAndCapture(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        tavro::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", kTenThousandLines};
        options.environment = tavro::Environment::current();
        auto captured = tavro::run_and_capture(std::move(options));
        if (!captured) return state.SkipWithError(captured.error().message.c_str());
        bytes += captured->stdout_text.size();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(BM_RunAndCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
