// A kill -9 inside the update's swap, then a start: the journal beside the installation lets the
// next process leave one whole version, never old and new entries mixed. The child is this test
// binary again, installing a package from a file into the installation the parent made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance/update_package.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"
#include "support/update_feed.hpp"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using support::PackageEntry;

// The parent hands the two paths to the child through these environment variables.
constexpr char kInstallVariable[] = "TAVRO_SWAP_CHILD_INSTALL";
constexpr char kPackageVariable[] = "TAVRO_SWAP_CHILD_PACKAGE";
// Must match the suite and name given to TAVRO_CHILD_ACTION below, as this is how the parent picks
// what the child runs.
constexpr char kChildTest[] = "UpdateSwapCrashChild.InstallsThePackage";

// Reads in binary so that package bytes arrive unchanged. A file that cannot be opened gives an
// empty string, which then fails the comparison with the expected text.
std::string swap_file_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

InstallLayout layout_at(fs::path const& folder) {
    return InstallLayout{.install_dir = folder, .executable_name = "tavro-desktop"};
}

TAVRO_CHILD_ACTION(UpdateSwapCrashChild, InstallsThePackage) {
    char const* install = std::getenv(kInstallVariable);
    char const* package = std::getenv(kPackageVariable);
    // In an ordinary run of the test binary the variables are not set, so this action skips itself
    // and installs nothing.
    if (install == nullptr || package == nullptr) GTEST_SKIP() << "runs only as the child of UpdateSwapCrash";
    auto const bytes = swap_file_text(package);
    test::must(install_update_package(layout_at(install),
                                      {reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()}));
}

class UpdateSwapCrash : public testing::Test {
protected:
    // Lays out the old version and writes the package that holds the new one. The package lies
    // beside the install folder, not in it, so a test can wipe and rebuild the installation
    // without losing it.
    UpdateSwapCrash() {
        fs::create_directories(install / "Resources");
        std::ofstream(install / "tavro-desktop") << "old executable";
        std::ofstream(install / "Resources/marker.txt") << "old";
        std::ofstream(package_file, std::ios::binary)
            << support::make_update_package({{"tavro-desktop", "new executable", PackageEntry::Kind::File, 0755},
                                             {"Resources/", "", PackageEntry::Kind::Folder, 0755},
                                             {"Resources/marker.txt", "new", PackageEntry::Kind::File, 0644}});
    }

    test::ChildVariables child() const {
        return {{kInstallVariable, install.string()}, {kPackageVariable, package_file.string()}};
    }
    // Only the executable, Resources/ and nothing the swap left behind.
    void expect_whole(std::string_view version) const {
        // Both files must carry the same version: "new" expects "new executable" and a marker of
        // "new", so a half-exchanged tree fails on one of the two.
        EXPECT_EQ(swap_file_text(install / "tavro-desktop"), std::string(version) + " executable");
        EXPECT_EQ(swap_file_text(install / "Resources/marker.txt"), version);
        std::vector<std::string> names;
        for (auto const& item : fs::directory_iterator(install))
            names.push_back(item.path().filename().string());
        // Directory order is unspecified, hence the sort; uppercase comes before lowercase, which
        // puts Resources first. The listing includes dot names, so a journal left in the folder
        // would fail the comparison.
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"Resources", "tavro-desktop"}));
    }

    test::TempAppData home;
    fs::path install = home.root() / "install";
    fs::path package_file = home.root() / "package.tar.gz";
};

TEST_F(UpdateSwapCrash, AKillInsideTheSwapIsSettledByTheNextStart) {
    struct Case {
        char const* fault;
        char const* version;
    } const cases[] = {
        {"update.swap.journaled", "old"},  // nothing exchanged yet: undone
        {"update.swap.exchanged", "new"},  // the executable exchanged, Resources not: finished
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fault);
        // The case before has changed the tree, possibly to the new version, so each one starts
        // from a fresh old installation.
        fs::remove_all(install);
        fs::create_directories(install / "Resources");
        std::ofstream(install / "tavro-desktop") << "old executable";
        std::ofstream(install / "Resources/marker.txt") << "old";
        // The fault goes into this child's variables only; the parent, which settles the swap
        // afterwards, does not get it.
        auto variables = child();
        variables.emplace_back("TAVRO_TEST_FAULTS", c.fault);
        // The child has to die at the fault. Had it run to its end, there would be no interrupted
        // swap to settle.
        ASSERT_TRUE(test::run_child(kChildTest, variables).killed());
        ASSERT_TRUE(fs::exists(install / ".update-swap")) << "the swap left no journal";
        // True means that an interrupted swap was found and settled. The second call must return
        // false, which shows that the first one used up the journal.
        EXPECT_EQ(test::must(settle_interrupted_swap(layout_at(install))), true);
        expect_whole(c.version);
        EXPECT_EQ(test::must(settle_interrupted_swap(layout_at(install))), false) << "settled twice";
    }
    // A whole run for comparison: the new version, no journal.
    fs::remove_all(install);
    // Resources starts without a marker here, so the "new" that expect_whole reads can come only
    // from the package.
    fs::create_directories(install / "Resources");
    std::ofstream(install / "tavro-desktop") << "old executable";
    ASSERT_TRUE(test::run_child(kChildTest, child()).passed());
    expect_whole("new");
}

TEST_F(UpdateSwapCrash, AnUnreadableJournalIsReportedAndTheTreeLeftAlone) {
    // The journal's second line leads out of the installation. Settling must return an error and
    // change neither file. As expect_whole allows just two names in the folder, it also requires
    // that the rejected journal no longer lies there.
    std::ofstream(install / ".update-swap") << "tavro-update-swap 1\n../elsewhere\nexchange 1 2 tavro-desktop\n";
    auto const settled = settle_interrupted_swap(layout_at(install));
    ASSERT_FALSE(settled.has_value());
    EXPECT_TRUE(settled.error().message.starts_with("update swap journal ")) << settled.error().message;
    expect_whole("old");
}

}  // namespace
}  // namespace tavro::maintenance
