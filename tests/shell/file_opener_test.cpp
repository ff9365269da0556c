// The desktop's FileOpener on a private bus without a file manager, so a reveal falls back to
// opening the item's folder through a recording opener.
#include "shell/file_opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/private_bus.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;

TEST(GioFileOpener, RevealsTheCanonicalPathAndRefusesAMissingOne) {
    test::TempAppData home;
    auto bus = test::PrivateBus::start();
    ASSERT_NE(bus, nullptr) << "dbus-daemon did not start";
    fs::create_directories(home.root() / "real" / "docs");
    std::ofstream(home.root() / "real" / "docs" / "a.txt") << "a";
    fs::create_directory_symlink(home.root() / "real", home.root() / "link");
    auto folders = std::make_shared<test::RecordingOpener>();
    GioFileOpener opener(folders, bus->address());

    auto shown = opener.reveal((home.root() / "link" / "docs" / "a.txt").string());
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(folders->opened(),
              std::vector<std::string>{"file://" + fs::canonical(home.root() / "real" / "docs").string()});

    auto missing = opener.reveal((home.root() / "real" / "gone.txt").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(folders->opened().size(), 1u) << "nothing shown for a missing item";
}

}  // namespace
}  // namespace tavro::shell
