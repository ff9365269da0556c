#pragma once
// Where the running program and its shipped resources are. The resources (the embedded node and
// git, the agent runtime script, the browser-automation server) live in the folder "Resources"
// beside the executable, else in the installed share folder, else in the Resources/ folder of the
// checkout the program was built from. A test build may point elsewhere. Thread-safe.
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace tavro {

// The running executable (/proc/self/exe resolved). Io error when the system cannot tell.
Result<std::filesystem::path> current_executable_path();

// The application's resource folder; nullopt when it cannot be told or does not exist. The test
// build reads TAVRO_TEST_RESOURCE_DIR first, so a test's child processes bring a fixture folder.
std::optional<std::filesystem::path> resource_dir();

#ifdef TAVRO_TEST_BUILD
// Replaces the folder resource_dir() answers (nullopt: as if none could be told); reset undoes it.
void set_resource_dir_for_testing(std::optional<std::filesystem::path> folder);
void reset_resource_dir_for_testing();
#endif

}  // namespace tavro
