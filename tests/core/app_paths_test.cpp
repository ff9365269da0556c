/*
 * Checks how AppPaths turns environment variables or given base directories into per-application
 * folders, and when those folders appear on disk. The environment cases change one XDG variable,
 * call from_environment and compare one folder. The remaining AppPaths tests work on paths alone
 * or create folders inside a TempAppData, whose lifetime brackets each change to HOME. The last
 * test checks that fixture itself, since the others rely on HOME pointing below its root.
 */
#include "core/app_paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::AppPaths;
using tavro::test::TempAppData;

enum class Kind { Data, Config, Cache, Logs };

fs::path folder_of(AppPaths const& paths, Kind kind) {
    switch (kind) {
        case Kind::Data:
            return paths.data_dir();
        case Kind::Config:
            return paths.config_dir();
        case Kind::Cache:
            return paths.cache_dir();
        case Kind::Logs:
            return paths.log_dir();
    }
    // Reached only for a value outside the enumerators; the empty path then matches no expected
    // folder.
    return {};
}

// value: nullopt = unset; "<root>" in it stands for the fixture's root.
struct EnvCase {
    std::string_view label;
    char const* variable;
    std::optional<std::string> value;
    Kind kind;
    std::string expected;  // relative to the fixture root
};

class AppPathsEnvironmentTest : public testing::TestWithParam<EnvCase> {};

// The fixture must exist before the variable is set, because its root is only known at run time
// and replaces the placeholder. With root /tmp/x, "<root>/d" becomes /tmp/x/d and the expected
// folder is /tmp/x/d/ai.tavro.desktop.
TEST_P(AppPathsEnvironmentTest, ResolvesFolderFromXdgOrHome) {
    auto const& c = GetParam();
    TempAppData home;
    if (c.value) {
        std::string value = *c.value;
        // The 6 is the length of "<root>". Values without the placeholder, such as the empty one
        // and "rel/d", pass through unchanged, which keeps the latter relative.
        if (auto at = value.find("<root>"); at != std::string::npos) value.replace(at, 6, home.root().string());
        ::setenv(c.variable, value.c_str(), 1);
    } else {
        ::unsetenv(c.variable);
    }
    auto paths = AppPaths::from_environment();
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(folder_of(*paths, c.kind), home.root() / c.expected);
}

// An unset, an empty and a relative XDG value must all lead to the same fallback below HOME. The
// labels become test names, so they may hold only letters, digits and underscores and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppPathsEnvironmentTest,
    testing::Values(
        EnvCase{"data_from_xdg", "XDG_DATA_HOME", "<root>/d", Kind::Data, "d/ai.tavro.desktop"},
        EnvCase{"data_unset", "XDG_DATA_HOME", std::nullopt, Kind::Data, "home/.local/share/ai.tavro.desktop"},
        EnvCase{"data_empty", "XDG_DATA_HOME", "", Kind::Data, "home/.local/share/ai.tavro.desktop"},
        EnvCase{"data_relative_ignored", "XDG_DATA_HOME", "rel/d", Kind::Data, "home/.local/share/ai.tavro.desktop"},
        EnvCase{"config_from_xdg", "XDG_CONFIG_HOME", "<root>/c", Kind::Config, "c/ai.tavro.desktop"},
        EnvCase{"config_unset", "XDG_CONFIG_HOME", std::nullopt, Kind::Config, "home/.config/ai.tavro.desktop"},
        EnvCase{"cache_from_xdg", "XDG_CACHE_HOME", "<root>/k", Kind::Cache, "k/ai.tavro.desktop"},
        EnvCase{"cache_unset", "XDG_CACHE_HOME", std::nullopt, Kind::Cache, "home/.cache/ai.tavro.desktop"},
        EnvCase{"logs_from_xdg_state", "XDG_STATE_HOME", "<root>/s", Kind::Logs, "s/ai.tavro.desktop/logs"},
        EnvCase{"logs_unset", "XDG_STATE_HOME", std::nullopt, Kind::Logs, "home/.local/state/ai.tavro.desktop/logs"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(AppPaths, LogFileIsNamedAfterTheProductInTheLogFolder) {
    AppPaths paths(tavro::BaseDirectories{"/d", "/c", "/k", "/s"});
    EXPECT_EQ(paths.log_file(), fs::path("/s/ai.tavro.desktop/logs/TavroDesktop.log"));
    EXPECT_EQ(paths.identifier(), "ai.tavro.desktop");
}

TEST(AppPaths, FindsNothingUntilAskedToCreate) {
    TempAppData home;
    auto paths = home.paths();
    EXPECT_FALSE(fs::exists(paths.data_dir()));

    auto data = paths.ensure_data_dir();
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(*data, paths.data_dir());
    EXPECT_TRUE(fs::is_directory(*data));
    // Creating one folder must not create the others as a side effect.
    EXPECT_FALSE(fs::exists(paths.log_dir()));
}

TEST(AppPaths, CreatesMissingFoldersPrivateAndLeavesExistingOnesAlone) {
    TempAppData home;
    auto paths = home.paths();
    ::chmod(home.home().c_str(), 0755);
    auto logs = paths.ensure_log_dir();
    ASSERT_TRUE(logs) << logs.error().message;

    auto mode_of = [](fs::path const& path) {
        // Zeroed first, so a failed stat yields mode 0, which equals none of the expected modes.
        struct stat info{};
        ::stat(path.c_str(), &info);
        // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
        // bits.
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(*logs), 0700u);
    EXPECT_EQ(mode_of(logs->parent_path()), 0700u);               // <identifier>
    EXPECT_EQ(mode_of(home.home() / ".local" / "state"), 0700u);  // created base
    EXPECT_EQ(mode_of(home.home()), 0755u);                       // existed before
    EXPECT_TRUE(paths.ensure_log_dir()) << "a second call finds it there";
}

TEST(AppPaths, EnsureFailsWhenAFileStandsInTheWay) {
    TempAppData home;
    auto paths = home.paths();
    fs::create_directories(home.home() / ".local" / "share");
    // The parent folders are made first so that the file can be created at the exact path of the
    // data folder. The temporary stream closes at the end of the statement, so the file is in
    // place before the call below.
    std::ofstream(paths.data_dir()) << "not a folder";

    auto data = paths.ensure_data_dir();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().kind, tavro::ErrorKind::Io);
    EXPECT_NE(data.error().message.find(paths.data_dir().string()), std::string::npos) << data.error().message;
}

TEST(TempAppData, PointsHomeIntoItsFolderAndRestoresIt) {
    // Copied into a string because the pointer from getenv may not survive a later change of the
    // variable. Unset and empty both count as "" here.
    std::string const before = std::getenv("HOME") ? std::getenv("HOME") : "";
    fs::path root;
    {
        TempAppData home;
        // Copied out so the path can still be checked once the fixture is gone.
        root = home.root();
        EXPECT_EQ(fs::path(std::getenv("HOME")), home.home());
        EXPECT_EQ(home.paths().data_dir(), home.home() / ".local/share/ai.tavro.desktop");
    }
    EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", before);
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
