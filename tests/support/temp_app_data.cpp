/*
 * Sets up a fresh directory tree, points the listed variables into it, and undoes both on
 * destruction. The old values are read before they are overwritten, since the destructor relies on
 * m_saved alone to put the environment back. paths() then reads the changed environment through
 * AppPaths.
 */
#include "support/temp_app_data.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavro::test {

namespace fs = std::filesystem;

namespace {
constexpr char const* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
}

TempAppData::TempAppData() {
    std::string pattern = (fs::temp_directory_path() / "tavro-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern holds the real folder name from here on.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    m_root = pattern;
    fs::create_directories(home());

    for (char const* name : kVariables) {
        char const* value = std::getenv(name);
        // nullopt marks a variable that was unset, which is not the same as one set to an empty
        // text; the destructor unsets the first and restores the second.
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    auto const home_dir = home();
    ::setenv("HOME", home_dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_dir / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_dir / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_dir / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_dir / ".local" / "state").c_str(), 1);
}

TempAppData::~TempAppData() {
    for (auto const& [name, value] : m_saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // The error_code form keeps a filesystem error from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

AppPaths TempAppData::paths() const {
    auto paths = AppPaths::from_environment();
    if (!paths) throw std::runtime_error(paths.error().message);
    return *paths;
}

}  // namespace tavro::test
