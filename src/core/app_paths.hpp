#pragma once
// Where the application keeps its files: one folder per kind (data, config, cache, logs),
// each the XDG base folder of that kind joined with the application identifier. Nothing here
// touches the disk until an ensure_* call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro {

// Reverse-domain identifier of the application. It names the per-user folders and is the
// service name of every entry in the system credential store, so it must never change:
// changing it orphans the user's settings and secrets.
inline constexpr std::string_view kAppIdentifier = "ai.tavro.desktop";
// Display name; also the stem of the log file name.
inline constexpr std::string_view kProductName = "TavroDesktop";

// An absolute HOME, else the password database's home folder; none when neither gives one.
std::optional<std::filesystem::path> user_home_dir();

// The four XDG base folders the application uses, already resolved to absolute paths.
struct BaseDirectories {
    std::filesystem::path data;    // XDG_DATA_HOME, else $HOME/.local/share
    std::filesystem::path config;  // XDG_CONFIG_HOME, else $HOME/.config
    std::filesystem::path cache;   // XDG_CACHE_HOME, else $HOME/.cache
    std::filesystem::path state;   // XDG_STATE_HOME, else $HOME/.local/state
};

// Immutable after construction; safe to share between threads.
class AppPaths {
public:
    // Reads XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME. A variable that is
    // unset, empty or relative is ignored (as the XDG rules say) in favour of the $HOME default;
    // without HOME the password database's home folder is used. Fails (Unavailable) only when no
    // home folder can be found at all.
    static Result<AppPaths> from_environment(std::string_view identifier = kAppIdentifier);

    // For tests and tools that already know the base folders.
    explicit AppPaths(BaseDirectories const& bases, std::string_view identifier = kAppIdentifier);

    std::string const& identifier() const { return m_identifier; }
    // <data>/<identifier>: databases and the key-value store files.
    std::filesystem::path const& data_dir() const { return m_data; }
    // <config>/<identifier>
    std::filesystem::path const& config_dir() const { return m_config; }
    // <cache>/<identifier>
    std::filesystem::path const& cache_dir() const { return m_cache; }
    // <state>/<identifier>/logs
    std::filesystem::path const& log_dir() const { return m_logs; }
    // <log_dir>/TavroDesktop.log, the one rotating log file.
    std::filesystem::path log_file() const;

    // Create the folder (and missing parents, mode 0700 as the XDG rules ask) and return its
    // path. Fails with ErrorKind::Io, naming the path, when it cannot be created or a
    // non-folder stands in the way.
    Result<std::filesystem::path> ensure_data_dir() const;
    Result<std::filesystem::path> ensure_config_dir() const;
    Result<std::filesystem::path> ensure_cache_dir() const;
    Result<std::filesystem::path> ensure_log_dir() const;

private:
    std::string m_identifier;
    std::filesystem::path m_data;
    std::filesystem::path m_config;
    std::filesystem::path m_cache;
    std::filesystem::path m_logs;
};

// mkdir -p with mode 0700 for every folder it creates. Shared by the ensure_* calls and by
// services that keep their own sub-folders of the data folder.
Result<void> ensure_directory(std::filesystem::path const& path);

}  // namespace tavro
