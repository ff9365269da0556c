#include "core/resource_dir.hpp"

#include <mutex>
#include <system_error>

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
    auto exe = current_executable_path();
    if (!exe.has_value()) return std::nullopt;
    auto folder = exe->parent_path() / "Resources";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder;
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
