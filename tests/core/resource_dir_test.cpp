/*
 * Runs the resource lookup against a throwaway folder tree that holds several layouts at once, and
 * checks which folder each executable path leads to. Each row of the table goes through both the
 * resource search and the checkout check, so the two answers are pinned for the same input. Two
 * further tests use the real process instead: its own executable path, and the checkout it was
 * built from.
 */
#include "core/resource_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/app_paths.hpp"
#include "core/source_checkout.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

TEST(ResourceDir, ExecutableIsTheRunningTestProgram) {
    auto exe = current_executable_path();
    ASSERT_TRUE(exe.has_value()) << exe.error().message;
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

// Paths are relative to the temporary root, because that root is known only once the test runs; an
// empty string becomes std::nullopt rather than the root itself.
struct PlaceCase {
    char const* label;
    char const* executable;  // under the test's folder; "" when the system cannot tell
    bool development;
    char const* resources;  // under the test's folder; "" for none
    bool checkout_trusted;
};

class ResourceDirPlaces : public testing::TestWithParam<PlaceCase> {};

// The layouts side by side: a checkout with its Resources/, a folder whose name merely begins like
// the checkout's, an installation under a prefix, a bundle with Resources/ beside the executable,
// and a folder holding nothing.
TEST_P(ResourceDirPlaces, TheCheckoutCountsOnlyForADevelopmentBuildRunFromInsideIt) {
    auto const& c = GetParam();
    test::TempAppData folder;
    auto const root = folder.root();
    for (auto const* made : {"checkout/Resources", "checkout/build/test", "checkout-old/bin", "elsewhere/bin",
                             "prefix/bin", "bundle/Resources"}) {
        // Only folders are made, never a tavro-desktop file, so the answers have to come from the
        // executable's path and the folders around it.
        fs::create_directories(root / made);
    }
    fs::create_directories(root / "prefix/share" / std::string(kAppIdentifier));
    ResourceLookup lookup{
        .executable = std::string(c.executable).empty() ? std::nullopt : std::optional<fs::path>(root / c.executable),
        .checkout = root / "checkout",
        .development_build = c.development};
    auto const expected = std::string(c.resources).empty() ? std::nullopt : std::optional<fs::path>(root / c.resources);
    EXPECT_EQ(find_resource_dir(lookup), expected);
    EXPECT_EQ(trusted_source_checkout(lookup),
              c.checkout_trusted ? std::optional<fs::path>(root / "checkout") : std::nullopt);
}

// Two rows guard against comparing paths as plain text: "checkout-old/bin" starts with the letters
// of "checkout", and "checkout/../elsewhere/bin" starts with the folder itself but resolves to
// "elsewhere/bin". Both must yield no checkout and no resources. The prefix rows give the same
// share folder for either build kind, since only the checkout depends on the development flag.
INSTANTIATE_TEST_SUITE_P(
    Places, ResourceDirPlaces,
    testing::Values(
        PlaceCase{"inside_the_checkout", "checkout/build/test/tavro-desktop", true, "checkout/Resources", true},
        PlaceCase{"inside_the_checkout_release", "checkout/build/test/tavro-desktop", false, "", false},
        PlaceCase{"outside_the_checkout", "elsewhere/bin/tavro-desktop", true, "", false},
        PlaceCase{"outside_the_checkout_release", "elsewhere/bin/tavro-desktop", false, "", false},
        PlaceCase{"beside_a_folder_named_like_the_checkout", "checkout-old/bin/tavro-desktop", true, "", false},
        PlaceCase{"through_dot_dot_out_of_the_checkout", "checkout/../elsewhere/bin/tavro-desktop", true, "", false},
        PlaceCase{"installed_under_a_prefix", "prefix/bin/tavro-desktop", true, "prefix/share/ai.tavro.desktop", false},
        PlaceCase{"installed_under_a_prefix_release", "prefix/bin/tavro-desktop", false,
                  "prefix/share/ai.tavro.desktop", false},
        PlaceCase{"bundle_with_resources_beside", "bundle/tavro-desktop", false, "bundle/Resources", false},
        PlaceCase{"executable_unknown", "", true, "", false}),
    [](testing::TestParamInfo<PlaceCase> const& info) { return std::string(info.param.label); });

TEST(ResourceDir, TheTestProgramIsADevelopmentBuildInsideItsCheckout) {
    EXPECT_TRUE(development_build());
    EXPECT_EQ(trusted_source_checkout(), source_checkout_dir());
}

}  // namespace
}  // namespace tavro
