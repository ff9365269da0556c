#pragma once
// The sandbox's modes run in the built executable, as the agent runtime runs them: a child
// process per case, so the test process itself is never confined.
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/must.hpp"

namespace tavro::test {

// tavro-desktop beside the test binary.
inline std::filesystem::path desktop_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavro-desktop";
}

// Our environment with HOME (already the test's own) kept and the agent state variable dropped,
// so the developer's CLAUDE_CONFIG_DIR never leaks in.
inline Environment sandbox_child_environment() {
    auto environment = Environment::current();
    environment.unset("CLAUDE_CONFIG_DIR");
    return environment;
}

inline CapturedOutput run_desktop_mode(std::vector<std::string> arguments,
                                       Environment environment = sandbox_child_environment()) {
    SpawnOptions options;
    options.program = desktop_executable().string();
    options.args = std::move(arguments);
    options.environment = std::move(environment);
    return must(run_and_capture(std::move(options)));
}

}  // namespace tavro::test
