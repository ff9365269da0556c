/*
 * Sorts the process into desktop or helper mode by its first real argument and runs the helper
 * modes to an exit status. The arguments are copied into strings once, and the mode choice and the
 * helpers work on views of that list.
 */
#include "app/process_entry.hpp"

#include <cstdio>
#include <string_view>

#include "sandbox/browser_run.hpp"
#include "sandbox/launch_spec.hpp"

namespace tavro {

namespace {

constexpr std::string_view kSandboxSpecArgument = "__tavro-sandbox-spec";
constexpr std::string_view kSandboxRunArgument = "__tavro-sandbox-run";
constexpr std::string_view kBrowserRunArgument = "__tavro-browser-run";

}  // namespace

std::vector<std::string> collect_process_arguments(int argc, char const* const* argv) {
    std::vector<std::string> arguments;
    // A negative count would turn into a huge size when cast, so it reserves nothing; the loop
    // then does not run either.
    arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int index = 0; index < argc; ++index)
        arguments.emplace_back(argv[index]);
    return arguments;
}

ProcessMode choose_process_mode(std::span<std::string const> arguments) {
    // A bare start has only the program name, and an empty list is possible too; checking the size
    // keeps arguments[1] in range.
    if (arguments.size() < 2) return ProcessMode::Desktop;
    if (arguments[1] == kSandboxSpecArgument) return ProcessMode::SandboxSpec;
    if (arguments[1] == kSandboxRunArgument) return ProcessMode::SandboxRun;
    if (arguments[1] == kBrowserRunArgument) return ProcessMode::BrowserRun;
    return ProcessMode::Desktop;
}

std::optional<int> run_helper_mode(std::span<std::string const> arguments) {
    switch (choose_process_mode(arguments)) {
        case ProcessMode::Desktop:
            return std::nullopt;
        case ProcessMode::SandboxSpec:
            return sandbox::sandbox_spec_main(arguments);
        case ProcessMode::SandboxRun:
        case ProcessMode::BrowserRun:
            // Confined starts are the small launcher's; a caller that still names this program
            // must not get a desktop window instead.
            std::fputs("Tavro sandbox launcher: this program starts nothing confined; tavro-launcher beside it does\n",
                       stderr);
            return 64;
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return std::nullopt;
}

}  // namespace tavro
