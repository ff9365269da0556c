#include "app/process_entry.hpp"

#include <cstdio>
#include <string_view>

namespace tavro {

namespace {

constexpr std::string_view kSandboxSpecArgument = "__tavro-sandbox-spec";
constexpr std::string_view kSandboxRunArgument = "__tavro-sandbox-run";

// Statuses the helpers themselves use when they cannot build a specification (70) or set up
// the confinement (69), so a caller that reads them sees the usual meaning.
constexpr int kSpecUnavailableStatus = 70;
constexpr int kRunUnavailableStatus = 69;

}  // namespace

std::vector<std::string> collect_process_arguments(int argc, char const* const* argv) {
    std::vector<std::string> arguments;
    arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int index = 0; index < argc; ++index)
        arguments.emplace_back(argv[index]);
    return arguments;
}

ProcessMode choose_process_mode(std::span<std::string const> arguments) {
    if (arguments.size() < 2) return ProcessMode::Desktop;
    if (arguments[1] == kSandboxSpecArgument) return ProcessMode::SandboxSpec;
    if (arguments[1] == kSandboxRunArgument) return ProcessMode::SandboxRun;
    return ProcessMode::Desktop;
}

std::optional<int> run_helper_mode(std::span<std::string const> arguments) {
    switch (choose_process_mode(arguments)) {
        case ProcessMode::Desktop:
            return std::nullopt;
        case ProcessMode::SandboxSpec:
            // FIXME: hand the arguments to the sandbox's spec helper once the sandbox is built.
            std::fputs("Tavro sandbox spec: the agent sandbox is not available in this build\n", stderr);
            return kSpecUnavailableStatus;
        case ProcessMode::SandboxRun:
            // FIXME: hand the arguments to the sandbox's run helper once the sandbox is built.
            std::fputs("Tavro sandbox run: the agent sandbox is not available in this build\n", stderr);
            return kRunUnavailableStatus;
    }
    return std::nullopt;
}

}  // namespace tavro
