#pragma once
// Where the running program and its shipped resources are. The resources (the embedded node and
// git, the agent runtime script, the browser-automation server) live in the folder "Resources"
// beside the executable, else in the installed share folder. A development build run from inside
// the checkout it was built from also takes that checkout's Resources/; a release build never does,
// since on the machine it runs on a folder by the build machine's name may be anyone's. A test
// build may point elsewhere. Thread-safe.
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace tavro {

// The running executable (/proc/self/exe resolved). Io error when the system cannot tell.
Result<std::filesystem::path> current_executable_path();

// The application's resource folder; nullopt when it cannot be told or does not exist. The test
// build reads TAVRO_TEST_RESOURCE_DIR first, so a test's child processes bring a fixture folder.
std::optional<std::filesystem::path> resource_dir();

// A debug or test build; false for a release build.
bool development_build();

// The checkout this program was built from, when this is a development build and the running
// executable lies inside it; else nullopt. What the checkout holds may stand in for what an
// installation ships only then.
std::optional<std::filesystem::path> trusted_source_checkout();

// The parts both decisions are made from, so a test can place the executable anywhere.
struct ResourceLookup {
    std::optional<std::filesystem::path> executable;
    std::filesystem::path checkout;
    bool development_build = false;
};
std::optional<std::filesystem::path> trusted_source_checkout(ResourceLookup const& lookup);
// Beside the executable, else the installed share folder, else the trusted checkout's Resources/.
std::optional<std::filesystem::path> find_resource_dir(ResourceLookup const& lookup);

#ifdef TAVRO_TEST_BUILD
// Replaces the folder resource_dir() answers (nullopt: as if none could be told); reset undoes it.
void set_resource_dir_for_testing(std::optional<std::filesystem::path> folder);
void reset_resource_dir_for_testing();
#endif

}  // namespace tavro
