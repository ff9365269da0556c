// The unpacking's caps: a package's files together and its entry count, each taken at the cap and
// refused one past it, the installation's folder left as it was.
#include "maintenance/update_package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_app_data.hpp"
#include "support/update_feed.hpp"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using support::PackageEntry;

class UpdatePackageCaps : public testing::Test {
protected:
    UpdatePackageCaps() { fs::create_directories(install); }

    // Each call sets its own two caps. The view handed over points into the local package string,
    // which outlives the call, and a success gives back the path of the unpacked tree, which the
    // tests then remove.
    Result<fs::path> unpack(std::vector<PackageEntry> const& entries, std::uint64_t bytes, std::size_t count) {
        auto const package = support::make_update_package(entries);
        InstallLayout const layout{.install_dir = install,
                                   .executable_name = "tavro-desktop",
                                   .max_unpacked_bytes = bytes,
                                   .max_entries = count};
        return unpack_update_package(layout, {reinterpret_cast<std::uint8_t const*>(package.data()), package.size()});
    }

    // Lists direct children only, names starting with a dot included, so a leftover staging folder
    // would show up.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto const& item : fs::directory_iterator(install))
            out.push_back(item.path().filename().string());
        return out;
    }

    test::TempAppData home;
    fs::path install = home.root() / "install";
};

// Makes three entries, as the folder counts as one, but only the two files carry bytes: "12345"
// and "67890" come to 10.
std::vector<PackageEntry> files(std::string const& executable, std::string const& marker) {
    return {{"tavro-desktop", executable, PackageEntry::Kind::File, 0755},
            {"Resources/", "", PackageEntry::Kind::Folder, 0755},
            {"Resources/marker.txt", marker, PackageEntry::Kind::File, 0644}};
}

TEST_F(UpdatePackageCaps, TheFilesBytesTogetherAreTakenAtTheCapAndRefusedPastIt) {
    // 5 + 5 = 10 bytes meets the cap and passes; 5 + 6 = 11 is refused. Neither file exceeds 10 by
    // itself, so it is the sum that is measured. The entry count stays at its cap of 3 in both.
    auto const at_cap = unpack(files("12345", "67890"), 10, 3);
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    // Clears the accepted tree so that the last check sees only what the refused package left.
    fs::remove_all(*at_cap);
    auto const past = unpack(files("12345", "678901"), 10, 3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "update package refused: it unpacks to more than 10 bytes");
    EXPECT_TRUE(names().empty());
}

TEST_F(UpdatePackageCaps, TheEntriesAreTakenAtTheCapAndRefusedPastIt) {
    auto const at_cap = unpack(files("a", "b"), 100, 3);
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    fs::remove_all(*at_cap);
    // Four entries with 3 bytes in total are far below the 100-byte cap, so only the count can
    // refuse them.
    auto entries = files("a", "b");
    entries.push_back({"Resources/more.txt", "c", PackageEntry::Kind::File, 0644});
    auto const past = unpack(entries, 100, 3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "update package refused: it holds more than 3 entries");
    EXPECT_TRUE(names().empty());
}

TEST_F(UpdatePackageCaps, APackageCutShortInsideAFileIsUnreadable) {
    // Bytes gzip cannot shrink, so that half of the package ends inside the file's data.
    std::string noise;
    std::uint32_t state = 1;
    for (int i = 0; i < 100'000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same bytes on each
        // run. The top byte is used because the low bits of such a generator repeat in short
        // cycles. The first step gives 1015568748, whose top byte is 60.
        state = state * 1'664'525U + 1'013'904'223U;
        noise += static_cast<char>(state >> 24);
    }
    auto const package = support::make_update_package(files(noise, "m"));
    auto const half = package.substr(0, package.size() / 2);
    // The caps are left at their defaults, and the error must speak of an unreadable package, not
    // of a cap.
    InstallLayout const layout{.install_dir = install, .executable_name = "tavro-desktop"};
    auto const cut = unpack_update_package(layout, {reinterpret_cast<std::uint8_t const*>(half.data()), half.size()});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("update package unreadable: ")) << cut.error().message;
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace tavro::maintenance
