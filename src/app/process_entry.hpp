#pragma once
// The process entry's mode choice. One executable is both the desktop application and the
// agent sandbox's spec helper; the first argument after the program name decides, before any
// thread, run-time or shared state exists. Confined starts belong to tavro-launcher
// (src/launcher/): their words here only end the process with a line saying so.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro {

enum class ProcessMode {
    Desktop,
    SandboxSpec,  // "__tavro-sandbox-spec": print an agent sandbox launch specification
    SandboxRun,   // "__tavro-sandbox-run": tavro-launcher's, refused here
    BrowserRun,   // "__tavro-browser-run": tavro-launcher's, refused here
};

// The process arguments as texts, the program name included.
std::vector<std::string> collect_process_arguments(int argc, char const* const* argv);

// Only the argument right after the program name counts, compared byte for byte: a reserved
// word with a trailing space, in other letter case or in a later place starts the desktop.
ProcessMode choose_process_mode(std::span<std::string const> arguments);

// Runs a helper mode with the whole argument list and gives the status the process must end
// with; gives nothing for the desktop, which the caller then starts.
std::optional<int> run_helper_mode(std::span<std::string const> arguments);

}  // namespace tavro
