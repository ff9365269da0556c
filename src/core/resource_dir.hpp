#pragma once
// The application's resource folder (scripts that run beside the executable): the installed
// share folder, else the Resources/ folder of the checkout the program was built from. Resolved
// once; the test build first reads TAVRO_TEST_RESOURCE_DIR, so tests bring a fixture folder.
#include <filesystem>
#include <optional>

namespace tavro {

std::optional<std::filesystem::path> application_resource_dir();

}  // namespace tavro
