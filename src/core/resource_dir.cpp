#include "core/resource_dir.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "core/app_paths.hpp"
#include "core/source_checkout.hpp"

namespace tavro {

namespace {

struct ResourceDirOverride {
    std::mutex lock;
    bool active = false;
    std::optional<std::filesystem::path> folder;
};

ResourceDirOverride& resource_dir_override() {
    static ResourceDirOverride state;
    return state;
}

bool is_folder(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

Result<std::filesystem::path> current_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(ErrorKind::Io, error.message());
    return path;
}

std::optional<std::filesystem::path> resource_dir() {
    {
        auto& state = resource_dir_override();
        std::lock_guard guard(state.lock);
        if (state.active) return state.folder;
    }
#ifdef TAVRO_TEST_BUILD
    if (char const* fixture = std::getenv("TAVRO_TEST_RESOURCE_DIR"); fixture != nullptr && *fixture != '\0') {
        return std::filesystem::path(fixture);
    }
#endif
    if (auto exe = current_executable_path()) {
        if (auto beside = exe->parent_path() / "Resources"; is_folder(beside)) return beside;
        auto installed = exe->parent_path().parent_path() / "share" / std::string(kAppIdentifier);
        if (is_folder(installed)) return installed;
    }
    auto checkout = source_checkout_dir() / "Resources";
    if (is_folder(checkout)) return checkout;
    return std::nullopt;
}

#ifdef TAVRO_TEST_BUILD
void set_resource_dir_for_testing(std::optional<std::filesystem::path> folder) {
    auto& state = resource_dir_override();
    std::lock_guard guard(state.lock);
    state.active = true;
    state.folder = std::move(folder);
}

void reset_resource_dir_for_testing() {
    auto& state = resource_dir_override();
    std::lock_guard guard(state.lock);
    state.active = false;
    state.folder.reset();
}
#endif

}  // namespace tavro
