#pragma once
// A private home for one test: a fresh temporary folder with HOME and XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME pointing into it, restored and removed
// when the fixture ends. Tests never see the real home folder. The environment is process
// wide: make one per test, on the test's own thread, before starting other threads.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_paths.hpp"

namespace tavro::test {

class TempAppData {
public:
    // Throws std::runtime_error when the folder cannot be made (GoogleTest reports it).
    TempAppData();
    ~TempAppData();
    TempAppData(TempAppData const&) = delete;
    TempAppData& operator=(TempAppData const&) = delete;

    // The temporary folder; everything below it goes away at the end.
    std::filesystem::path const& root() const { return m_root; }
    // root()/home, the HOME of the test.
    std::filesystem::path home() const { return m_root / "home"; }
    // AppPaths::from_environment() under this home.
    AppPaths paths() const;

private:
    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace tavro::test
