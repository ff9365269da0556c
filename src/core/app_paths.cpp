/*
 * Works out the application's per-user folders from the environment and creates them on demand.
 * from_environment settles the four base folders, the constructor appends the identifier to each,
 * and the ensure_* calls hand the result to ensure_directory before returning it.
 */
#include "core/app_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace tavro {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all come back as nullopt, so callers need only one fallback.
std::optional<fs::path> absolute_env(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    // The XDG rules: a relative value is invalid and is to be ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<fs::path> user_home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    // getpwuid_r keeps the strings of `entry` in this buffer, so pw_dir is copied into a path
    // before the buffer goes away.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` still null means that the user has no entry, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

Result<AppPaths> AppPaths::from_environment(std::string_view identifier) {
    auto data = absolute_env("XDG_DATA_HOME");
    auto config = absolute_env("XDG_CONFIG_HOME");
    auto cache = absolute_env("XDG_CACHE_HOME");
    auto state = absolute_env("XDG_STATE_HOME");
    // The home folder is looked up only when at least one base is missing; with all four variables
    // set, a user without a home folder still succeeds.
    if (!data || !config || !cache || !state) {
        auto home = user_home_dir();
        if (!home) return fail(ErrorKind::Unavailable, "Cannot find the home folder: HOME is not set");
        if (!data) data = *home / ".local" / "share";
        if (!config) config = *home / ".config";
        if (!cache) cache = *home / ".cache";
        if (!state) state = *home / ".local" / "state";
    }
    return AppPaths(BaseDirectories{*data, *config, *cache, *state}, identifier);
}

// Members are initialised in the order they are declared, so m_identifier must stay declared
// before the paths built from it.
AppPaths::AppPaths(BaseDirectories const& bases, std::string_view identifier)
    : m_identifier(identifier),
      m_data(bases.data / m_identifier),
      m_config(bases.config / m_identifier),
      m_cache(bases.cache / m_identifier),
      m_logs(bases.state / m_identifier / "logs") {}

fs::path AppPaths::log_file() const { return m_logs / (std::string(kProductName) + ".log"); }

Result<fs::path> AppPaths::ensure_data_dir() const {
    TRY(ensure_directory(m_data));
    return m_data;
}
Result<fs::path> AppPaths::ensure_config_dir() const {
    TRY(ensure_directory(m_config));
    return m_config;
}
Result<fs::path> AppPaths::ensure_cache_dir() const {
    TRY(ensure_directory(m_cache));
    return m_cache;
}
Result<fs::path> AppPaths::ensure_log_dir() const {
    TRY(ensure_directory(m_logs));
    return m_logs;
}

Result<void> ensure_directory(fs::path const& path) {
    if (path.empty()) return fail(ErrorKind::InvalidInput, "Cannot create a folder with an empty path");
    // Walk down from the first missing ancestor, so only the folders we create get 0700;
    // existing parents keep their modes.
    std::vector<fs::path> missing;
    // For /a/b/c where only /a exists, this collects /a/b/c and then /a/b, and stops at /a.
    for (fs::path current = path; !current.empty(); current = current.parent_path()) {
        struct stat info{};
        // stat follows links, so a link to a folder counts as a folder. Any stat failure is taken
        // as missing; if the cause is something else, such as denied access, mkdir reports it
        // below.
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return fail(ErrorKind::Io,
                            "Failed to create folder " + path.string() + ": " + current.string() + " is not a folder");
            }
            break;
        }
        missing.push_back(current);
        // The root is its own parent, so without this the loop could run forever. A relative path
        // ends on the empty parent instead.
        if (current == current.parent_path()) break;
    }
    // Backwards, because the list runs from deepest to shallowest and mkdir needs the parent to
    // exist.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST: another thread or process made it in between, which is as good.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(ErrorKind::Io, "Failed to create folder " + it->string() + ": " + std::strerror(errno));
        }
    }
    return {};
}

}  // namespace tavro
