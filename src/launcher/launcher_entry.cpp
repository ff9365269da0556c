/*
 * Picks one of two sandbox modes from the first real argument and hands over the unchanged
 * argument list.
 */
#include "launcher/launcher_entry.hpp"

#include <cstdio>
#include <string_view>

#include "sandbox/browser_run.hpp"
#include "sandbox/launcher.hpp"

namespace tavro::launcher {

namespace {

constexpr std::string_view kLauncherRunArgument = "__tavro-sandbox-run";
constexpr std::string_view kLauncherBrowserArgument = "__tavro-browser-run";

}  // namespace

int launcher_main(std::span<std::string const> arguments) {
    // The size test guards the index, since `arguments` may hold the program name alone or
    // nothing. A missing or unknown mode falls through to the usage line.
    if (arguments.size() >= 2 && arguments[1] == kLauncherRunArgument) return sandbox::sandbox_run_main(arguments);
    if (arguments.size() >= 2 && arguments[1] == kLauncherBrowserArgument) return sandbox::browser_run_main(arguments);
    std::fputs(
        "Tavro sandbox launcher: usage: tavro-launcher __tavro-sandbox-run <base64-policy-json> -- <command> "
        "[args...] | __tavro-browser-run PROFILE -- PROGRAM [ARGS...]\n",
        stderr);
    return 64;
}

}  // namespace tavro::launcher
