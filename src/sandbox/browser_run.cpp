#include "sandbox/browser_run.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "sandbox/launcher.hpp"

namespace tavro::sandbox {

Result<SandboxPolicy> browser_policy(std::string const& profile) {
    // The profile is both the folder it starts in and the one it may write.
    auto policy = SandboxPolicy::create(SandboxMode::ReadOnly, {profile}, {profile}, {}, true);
    if (!policy) return policy;
    // Chromium keeps its single-instance socket in the profile.
    policy->local_sockets = true;
    // This mode becomes the browser; the desktop is what started it.
    policy->desktop_pid = ::getppid();
    return policy;
}

int browser_run_main(std::span<std::string const> arguments) {
    // program, mode, profile, "--", the browser
    if (arguments.size() < 5 || arguments[3] != "--") {
        std::fputs("Tavro sandbox launcher: usage: __tavro-browser-run PROFILE -- PROGRAM [ARGS...]\n", stderr);
        return 64;
    }
    auto policy = browser_policy(arguments[2]);
    if (!policy) {
        std::fputs(fmt::format("Tavro sandbox launcher: {}\n", policy.error().message).c_str(), stderr);
        return 64;
    }
    auto encoded = encode_policy(*policy);
    if (!encoded) {
        std::fputs(fmt::format("Tavro sandbox launcher: {}\n", encoded.error().message).c_str(), stderr);
        return 64;
    }
    std::vector<std::string> run{arguments[0], "__tavro-sandbox-run", std::move(*encoded)};
    run.insert(run.end(), arguments.begin() + 3, arguments.end());
    return sandbox_run_main(run);
}

}  // namespace tavro::sandbox
