// The page derives an upload's type from the file's name, so a renamed file arrives with a type it
// is not. The upload looks at the bytes themselves and refuses a mismatch before sending anything.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/profile_avatars.hpp"
#include "support/profile_endpoints_stand_in.hpp"

namespace tavro::profiles {
namespace {

using namespace std::string_view_literals;
using support::ProfileEndpointsStandIn;
using support::ProfileVendorHarness;

// The first bytes of real files; the rest of each file does not matter to the check.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
// The `sv` suffix keeps the embedded zero bytes: built from a plain `char const*`, this view would
// end after the fourth byte.
constexpr std::string_view kJpeg = "\xff\xd8\xff\xe0\0\x10JFIF\0"sv;
constexpr std::string_view kWebp = "RIFF\x24\0\0\0WEBPVP8 "sv;
constexpr std::string_view kGif = "GIF89a\x01\0\x01\0\x80\0"sv;
constexpr std::string_view kHtml = "<!DOCTYPE html><html><body>hi</body></html>"sv;
// Shares its first eight bytes with `kWebp` and differs only from offset 8, "AVI " against "WEBP".
// A check that stopped at "RIFF" would let it through.
constexpr std::string_view kAvi = "RIFF\x24\0\0\0AVI LIST"sv;

struct RenamedFile {
    std::string_view label;
    std::string_view file_name;
    std::string_view content_type;  // what the page derived from the name
    std::string_view bytes;
    std::string_view refusal;  // empty: uploaded
    // GoogleTest finds this by argument-dependent lookup and prints the label for a failing case,
    // not the raw bytes.
    friend void PrintTo(RenamedFile const& c, std::ostream* out) { *out << c.label; }
};

class AvatarSignatureTest : public testing::TestWithParam<RenamedFile> {
protected:
    // The profile signs in with the very tokens the vendor's session holds, so an accepted upload
    // needs no refresh. The test's count of exactly one request depends on that.
    void SetUp() override {
        profile = h.app().create(test::account("user-1", "org-1"));
        h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
        h.sign_in(profile.id, "access-0", "refresh-0");
    }

    ProfileVendorHarness h;
    Profile profile;
};

TEST_P(AvatarSignatureTest, UploadsOnlyBytesOfTheDeclaredType) {
    auto const& c = GetParam();
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());

    auto uploaded = h.run(upload_avatar(h.app().app(), h.app().pool(), h.client(), h.origin(), profile.id,
                                        std::string(c.file_name), std::string(c.content_type), bytes, h.clock()));

    // Read before the branch because both outcomes are judged by it: a refusal must have left no
    // request at all, an accepted file exactly one.
    auto const sent = h.account().requests("POST", "/users/me/avatar");
    if (!c.refusal.empty()) {
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error().message, c.refusal);
        EXPECT_TRUE(sent.empty()) << "nothing may reach the vendor";
        // The whole stored row is compared, so a refusal that touched the avatar or its timestamp
        // would show here.
        EXPECT_EQ(h.app().get(profile.id), profile);
        return;
    }
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    ASSERT_EQ(sent.size(), 1u);
    auto const part = ProfileEndpointsStandIn::single_part(sent[0]);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->bytes, c.bytes);
}

// "png_named_jpg" shows that being some accepted image is not enough: the bytes must match the
// declared type. `kPng.substr(0, 7)` stops one byte short of the eight-byte PNG signature, so a
// partial match is a refusal too. The labels become test names, hence only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, AvatarSignatureTest,
    testing::Values(
        RenamedFile{"gif_named_png", "cat.png", "image/png", kGif, "The chosen file is not a PNG image"},
        RenamedFile{"html_named_jpg", "page.jpg", "image/jpeg", kHtml, "The chosen file is not a JPEG image"},
        RenamedFile{"avi_named_webp", "clip.webp", "image/webp", kAvi, "The chosen file is not a WebP image"},
        RenamedFile{"png_named_jpg", "face.jpg", "image/jpeg", kPng, "The chosen file is not a JPEG image"},
        RenamedFile{"png_cut_inside_its_signature", "face.png", "image/png", kPng.substr(0, 7),
                    "The chosen file is not a PNG image"},
        RenamedFile{"real_png", "face.png", "image/png", kPng, ""},
        RenamedFile{"real_jpeg", "face.jpeg", "image/jpeg", kJpeg, ""},
        RenamedFile{"real_webp", "face.webp", "image/webp", kWebp, ""}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::profiles
