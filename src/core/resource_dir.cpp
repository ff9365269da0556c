#include "core/resource_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "core/app_paths.hpp"

namespace tavro {

namespace {

std::optional<std::filesystem::path> find_resource_dir() {
#ifdef TAVRO_TEST_BUILD
    if (char const* fixture = std::getenv("TAVRO_TEST_RESOURCE_DIR"); fixture != nullptr && *fixture != '\0') {
        return std::filesystem::path(fixture);
    }
#endif
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto installed = exe.parent_path().parent_path() / "share" / std::string(kAppIdentifier);
        if (std::filesystem::is_directory(installed, error)) return installed;
    }
    auto checkout = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "Resources";
    if (std::filesystem::is_directory(checkout, error)) return checkout;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> application_resource_dir() {
    static std::optional<std::filesystem::path> const resolved = find_resource_dir();
    return resolved;
}

}  // namespace tavro
