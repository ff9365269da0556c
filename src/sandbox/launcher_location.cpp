#include "sandbox/launcher_location.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/resource_dir.hpp"

namespace tavro::sandbox {

Result<std::filesystem::path> launcher_beside(std::filesystem::path const& executable) {
    auto path = executable.parent_path() / std::string(kLauncherFileName);
    struct stat info{};
    // A folder or a plain file by that name is a broken installation, not a launcher.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
        return fail(ErrorKind::NotFound,
                    fmt::format("Tavro's sandbox launcher is missing from {}, so nothing can run confined. "
                                "Reinstall Tavro.",
                                executable.parent_path().string()));
    }
    return path;
}

Result<std::filesystem::path> launcher_executable() {
    auto own = TRY(current_executable_path());
    return launcher_beside(own);
}

}  // namespace tavro::sandbox
