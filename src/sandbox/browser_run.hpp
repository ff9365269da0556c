#pragma once
// The "__tavro-browser-run PROFILE -- PROGRAM [ARGS...]" mode: the browser that the shipped
// browser-automation MCP server drives, confined by the sandbox launcher. It reads the system
// folders, reads and writes its profile folder, may use the network, and writes nothing else: not
// the user's home, the app's data folder or another browser profile. Its environment is the
// caller's (the server gives it one with no session bus).
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "sandbox/policy.hpp"

namespace tavro::sandbox {

// Exported at start-up beside the server's command: the executable whose browser mode confines it.
inline constexpr std::string_view kBrowserLauncherVariable = "TAVRO_BROWSER_LAUNCHER";

// The policy for a browser whose profile is `profile` (an existing folder).
Result<SandboxPolicy> browser_policy(std::string const& profile);

// The whole mode, the program name included in `arguments`. Returns only on failure, with the
// launcher's exit status (64 for a bad call) after one line on standard error.
int browser_run_main(std::span<std::string const> arguments);

}  // namespace tavro::sandbox
