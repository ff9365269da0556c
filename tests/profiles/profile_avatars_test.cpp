#include "profiles/profile_avatars.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "credentials/identity_audit.hpp"
#include "profiles/profile_verification.hpp"
#include "support/log_capture.hpp"
#include "support/profile_endpoints_stand_in.hpp"

namespace tavro::profiles {
namespace {

using support::ProfileEndpointsStandIn;
using support::ProfileVendorHarness;
using support::Reply;
using testing::HasSubstr;
using testing::Not;

// `size` bytes that begin as an image of `type` does (nothing of the signature fits in fewer).
std::vector<std::uint8_t> image_of(std::size_t size, std::string_view type = "image/png") {
    std::vector<std::uint8_t> bytes(size);
    // The filler makes neighbouring bytes differ, so lost or reordered data shows up in a
    // comparison. The cast wraps at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    using namespace std::string_view_literals;
    // PNG is the fallback, so a type without a branch below, such as "image/gif", still yields
    // bytes that begin as a PNG.
    std::string_view signature = "\x89PNG\r\n\x1a\n"sv;
    if (type == "image/jpeg") signature = "\xff\xd8\xff\xe0"sv;
    if (type == "image/webp") signature = "RIFF\x10\0\0\0WEBP"sv;
    // Written over the filler, and bounded by `size` as well so that a short or empty vector is
    // not overrun. `image_of(10)` is the eight signature bytes followed by the filler values 59
    // and 66.
    for (std::size_t i = 0; i < signature.size() && i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(signature[i]);
    return bytes;
}

std::string text_of(std::vector<std::uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct TypeCase {
    std::string_view label;
    std::string_view content_type;
    std::string_view expected;  // empty: refused
};

class AvatarContentTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(AvatarContentTypeTest, AcceptsOnlyTheThreeImageTypes) {
    auto const& c = GetParam();
    auto type = avatar_content_type(c.content_type);
    if (c.expected.empty()) {
        ASSERT_FALSE(type);
        EXPECT_EQ(type.error().message, "Choose a PNG, JPEG, or WebP image");
    } else {
        ASSERT_TRUE(type) << type.error().message;
        EXPECT_EQ(*type, c.expected);
    }
}

// "  IMAGE/PNG ; charset=binary" loses its parameter, its outer spaces and its capitals and
// becomes "image/png". In ";image/png" nothing stands before the semicolon, so the type is empty
// and refused, although an accepted name follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvatarContentTypeTest,
    testing::Values(TypeCase{"png", "image/png", "image/png"}, TypeCase{"jpeg", "image/jpeg", "image/jpeg"},
                    TypeCase{"webp", "image/webp", "image/webp"},
                    TypeCase{"capitals_spaces_parameter", "  IMAGE/PNG ; charset=binary", "image/png"},
                    TypeCase{"jpg_is_not_a_type", "image/jpg", ""}, TypeCase{"gif", "image/gif", ""},
                    TypeCase{"empty", "", ""}, TypeCase{"parameter_only", ";image/png", ""}),
    [](auto const& info) { return std::string(info.param.label); });

class AvatarTest : public testing::Test {
protected:
    // `first` and `second` belong to the same user in two organisations, while `other` shares only
    // the organisation with `first`. That separates "same account" from "same organisation" when a
    // test looks at which rows an upload changed. Only `first` is signed in, and the helpers below
    // act for it.
    void SetUp() override {
        first = h.app().create(test::account("user-1", "org-1"));
        second = h.app().create(test::account("user-1", "org-2"));
        other = h.app().create(test::account("user-9", "org-1"));
        h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
        h.sign_in(first.id, "access-0", "refresh-0");
    }
    Result<Profile> upload(std::vector<std::uint8_t> bytes, std::string content_type = "image/png",
                           std::string file_name = "me.png") {
        return h.run(upload_avatar(h.app().app(), h.app().pool(), h.client(), h.origin(), first.id,
                                   std::move(file_name), std::move(content_type), std::move(bytes), h.clock()));
    }
    // Three outcomes are possible: an error, success with no picture (`nullopt`), and success with
    // a data URL. Tests therefore check the outer result before they look at the inner optional.
    Result<std::optional<std::string>> download() {
        return h.run(avatar_data_url(h.app().app(), h.client(), h.origin(), first.id));
    }
    // Counts attempts, not successes: a request the vendor refused for a stale token is listed as
    // well.
    std::vector<support::RecordedRequest> uploads() { return h.account().requests("POST", "/users/me/avatar"); }

    ProfileVendorHarness h;
    Profile first, second, other;
};

struct RefusedUpload {
    std::string_view label;
    std::size_t size;
    std::string_view content_type;
    std::string_view file_name;
    std::string_view expected;
};

// `AvatarTest` is a plain fixture, so the parameter comes in through `WithParamInterface`;
// `TestWithParam` would bring a second `testing::Test` base.
class RefusedUploadTest : public AvatarTest, public testing::WithParamInterface<RefusedUpload> {};

TEST_P(RefusedUploadTest, SendsNothing) {
    auto const& c = GetParam();
    // `image_of` is called without a type, so any non-empty body starts as a PNG. The refusals
    // here come from the size or the declared type, not from a signature mismatch.
    auto uploaded = upload(image_of(c.size), std::string(c.content_type), std::string(c.file_name));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().message, c.expected);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(h.app().get(first.id), first);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUploadTest,
    testing::Values(
        // Emptiness is checked before the type is looked at.
        RefusedUpload{"empty_before_type", 0, "text/plain", "me.png", "Choose a non-empty profile image"},
        RefusedUpload{"one_byte_over_2_mib", kMaxAvatarBytes + 1, "image/png", "me.png",
                      "Profile images must be 2 MB or smaller"},
        // A ".png" name does not make a PNG: only the declared type counts.
        RefusedUpload{"png_name_other_type", 64, "image/gif", "me.png", "Choose a PNG, JPEG, or WebP image"},
        RefusedUpload{"png_name_no_type", 64, "", "me.png", "Choose a PNG, JPEG, or WebP image"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(AvatarTest, UploadsExactly2MiBAsOneFilePart) {
    auto large = support::LargeBodyServer::start(
        [this](support::RecordedRequest const& request) { return h.account().handle(request); });
    auto const image = image_of(kMaxAvatarBytes, "image/webp");

    // The declared type is given with a leading space, capitals and a parameter. The part below
    // must carry the plain "image/webp", which shows that the normalised type is sent and not the
    // caller's text.
    auto uploaded = h.run(upload_avatar(h.app().app(), h.app().pool(), h.client(), large->origin(), first.id,
                                        "portrait.png", " Image/WebP; q=1", image, h.clock()));

    ASSERT_TRUE(uploaded) << uploaded.error().message;
    auto const sent = large->requests();
    ASSERT_EQ(sent.size(), 1u);
    auto const part = ProfileEndpointsStandIn::single_part(sent[0]);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part,
              (ProfileEndpointsStandIn::UploadPart{
                  .name = "file", .filename = "portrait.png", .content_type = "image/webp", .bytes = text_of(image)}));
}

struct FileNameCase {
    std::string_view label;
    std::string_view given;
    std::string_view sent;
};

class AvatarFileNameTest : public AvatarTest, public testing::WithParamInterface<FileNameCase> {};

TEST_P(AvatarFileNameTest, SendsTheNameOrTheDefault) {
    auto const& c = GetParam();
    // Eight bytes are exactly the PNG signature, the smallest body that passes the check for this
    // type.
    ASSERT_TRUE(upload(image_of(8), "image/png", std::string(c.given)));
    auto const part = ProfileEndpointsStandIn::single_part(uploads().at(0));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->filename, c.sent);
}

// Trimming only decides whether a name is blank: "   " becomes "avatar", while " me .png " keeps
// its outer spaces. The name with a quote must come back whole from the parsed part; an unescaped
// quote would end the header value after "a".
INSTANTIATE_TEST_SUITE_P(Cases, AvatarFileNameTest,
                         testing::Values(FileNameCase{"blank_becomes_default", "   ", "avatar"},
                                         FileNameCase{"empty_becomes_default", "", "avatar"},
                                         FileNameCase{"spaces_kept", " me .png ", " me .png "},
                                         FileNameCase{"quote_cannot_end_the_header", "a\"b.png", "a\"b.png"}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(AvatarTest, GivesEveryProfileOfTheAccountTheNewPictureAndKeepsTheNames) {
    auto uploaded = upload(image_of(100));

    ASSERT_TRUE(uploaded) << uploaded.error().message;
    std::string const reference = h.account().account().avatar_url.value();
    // The clock counts in milliseconds and the row stores seconds, hence the division.
    std::int64_t const now = h.clock().now_ms() / 1000;
    EXPECT_EQ(uploaded->avatar_url, reference);
    // `second` never signed in or uploaded, yet it must show the same picture, because the avatar
    // belongs to the account. The display name is checked so that an avatar update cannot quietly
    // overwrite it.
    for (auto const& id : {first.id, second.id}) {
        auto const row = h.app().get(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->avatar_url, reference);
        EXPECT_EQ(row->avatar_updated_at, now);
        EXPECT_EQ(row->display_name, "Someone");
    }
    EXPECT_EQ(h.app().get(other.id), other);
    // One event covers the whole upload, although two rows changed.
    EXPECT_EQ(h.app().events().events_named(kProfilesChangedEvent).size(), 1u);
    auto const audit = identity_audit::read_recent(h.app().app(), first.id);
    ASSERT_TRUE(audit);
    ASSERT_FALSE(audit->empty());
    EXPECT_EQ(audit->back().event, "profile_avatar_updated");
    EXPECT_EQ(audit->back().detail, "Vorn profile media");
}

TEST_F(AvatarTest, LeavesTheRowsAloneWhenTheVendorsAnswerIsUnusable) {
    // A 200 status is not enough: without `avatar_url` there is nothing to store, so the upload
    // counts as failed. Only the start of the message is compared, which leaves the parser's
    // further details open.
    h.account().script("POST", "/users/me/avatar", Reply::json(200, R"({"data":{}})"));
    auto missing = upload(image_of(10));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message,
                testing::StartsWith("Avatar upload response was invalid: missing field `avatar_url`"));

    h.account().script("POST", "/users/me/avatar", Reply::json(413, R"({"error":"too large"})"));
    auto refused = upload(image_of(10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(Avatar upload failed (HTTP 413 Payload Too Large): {"error":"too large"})");

    // Checked after both failures: neither the unusable success nor the refusal may have changed
    // the row or announced a change.
    EXPECT_EQ(h.app().get(first.id), first);
    EXPECT_TRUE(h.app().events().events().empty());
}

// Every log line is captured while a stale token is refused, refreshed and replaced.
class AvatarRetryTest : public AvatarTest {
protected:
    // The base set-up comes first because it creates the profile and signs it in. Capturing at
    // Trace level means that even the most detailed lines are searched for tokens.
    void SetUp() override {
        AvatarTest::SetUp();
        m_capture.emplace(log::Level::Trace);
    }
    void TearDown() override { m_capture.reset(); }
    std::vector<std::string> lines() { return m_capture->messages(); }

private:
    std::optional<tavro::test::LogCapture> m_capture;
};

TEST_F(AvatarRetryTest, ResendsTheSamePartWithTheRefreshedTokenAndLogsNoToken) {
    // Replaces the fixture's sign-in with an access token the vendor does not hold, while
    // "refresh-0" still matches. The first attempt is therefore refused and the refresh can
    // succeed.
    h.sign_in(first.id, "stale-access", "refresh-0");
    auto const image = image_of(4096, "image/jpeg");

    auto uploaded = upload(image, "image/jpeg", "face.jpg");

    ASSERT_TRUE(uploaded) << uploaded.error().message;
    auto const sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    // Read after the upload, because the refresh has replaced the session's access token by then.
    std::string const fresh = h.vendor().session().access_token;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer stale-access");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + fresh);
    auto const before = ProfileEndpointsStandIn::single_part(sent[0]);
    auto const after = ProfileEndpointsStandIn::single_part(sent[1]);
    ASSERT_TRUE(before && after);
    // The image has to outlive the first attempt. If sending used up the buffer, the second part
    // would arrive empty or cut short.
    EXPECT_EQ(*before, *after);
    EXPECT_EQ(after->bytes, text_of(image));
    EXPECT_EQ(after->content_type, "image/jpeg");

    auto const logged = lines();
    EXPECT_FALSE(logged.empty());  // the refresh announces itself, so capture works
    // `Each` also holds for an empty list, so this loop proves something only together with the
    // check above. It covers the refused token, the refresh token that was spent and the new
    // access token.
    for (std::string const& token : {std::string("stale-access"), std::string("refresh-0"), fresh}) {
        EXPECT_THAT(logged, testing::Each(Not(HasSubstr(token)))) << token;
    }
}

// ---- The download ----

struct DownloadTypeCase {
    std::string_view label;
    // `nullopt` serves the picture without any content type, which is refused like a wrong one.
    std::optional<std::string> content_type;
    bool accepted;
};

class AvatarDownloadTypeTest : public AvatarTest, public testing::WithParamInterface<DownloadTypeCase> {};

TEST_P(AvatarDownloadTypeTest, AcceptsOnlyExactlyPng) {
    auto const& c = GetParam();
    // Four bytes are only half a PNG signature, yet the download accepts them: it goes by the
    // declared type and the size. The bytes 89 50 4E encode as "iVBO" and the remaining 47 as
    // "Rw==".
    h.account().set_picture("\x89PNG", c.content_type);
    auto url = download();
    if (c.accepted) {
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(*url, "data:image/png;base64,iVBORw==");
    } else {
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().message, "Avatar download returned an unexpected content type");
    }
}

// Stricter than the upload, which normalises what it is given. Here "Image/PNG" fails on its
// capitals and "image/png ; x=1" on the space before the semicolon. The non-ASCII case fails even
// though the text before its semicolon is right.
INSTANTIATE_TEST_SUITE_P(Cases, AvatarDownloadTypeTest,
                         testing::Values(DownloadTypeCase{"png", "image/png", true},
                                         DownloadTypeCase{"png_with_parameter", "image/png; charset=binary", true},
                                         DownloadTypeCase{"jpeg", "image/jpeg", false},
                                         DownloadTypeCase{"mixed_case", "Image/PNG", false},
                                         DownloadTypeCase{"space_before_parameter", "image/png ; x=1", false},
                                         DownloadTypeCase{"non_ascii", "image/png; name=\xc3\xa9", false},
                                         DownloadTypeCase{"missing", std::nullopt, false}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(AvatarTest, DownloadsUpTo2MiBAsADataUrl) {
    std::string const picture = text_of(image_of(kMaxAvatarBytes));
    h.account().set_picture(picture);
    auto url = download();
    ASSERT_TRUE(url) << url.error().message;
    ASSERT_TRUE(*url);
    std::string_view const prefix = "data:image/png;base64,";
    ASSERT_TRUE(url->value().starts_with(prefix));
    // Decodes everything after the prefix and compares it with the original, so a picture cut off
    // near the limit would be noticed.
    EXPECT_EQ(base64_decode_to_string(std::string_view(**url).substr(prefix.size())), picture);

    // The two sizes just outside the accepted range, nothing and one byte too many, share one
    // message. The filler is no image, which does not matter to the size check.
    for (std::size_t const size : {std::size_t{0}, kMaxAvatarBytes + 1}) {
        h.account().set_picture(std::string(size, 'p'));
        auto refused = download();
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error().message, "Avatar download returned an invalid image size");
    }
}

TEST_F(AvatarTest, DownloadAnswersNullWithoutAPictureAndNamesOtherFailures) {
    // No picture has been set, so this is a success holding an empty optional, not an error.
    auto none = download();
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, std::nullopt);

    // The body's outer spaces and line break must be gone from the error message, which also
    // carries the status and its name.
    h.account().script("GET", "/users/me/avatar", Reply::text(503, "  down for maintenance \n"));
    auto failed = download();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Avatar download failed (HTTP 503 Service Unavailable): down for maintenance");
    EXPECT_TRUE(h.app().events().events().empty());
}

// The page's own argument names and shapes, through the command table: the byte list, a null
// display name, and the data URL or null as the answer.
TEST_F(AvatarTest, CommandsTakeThePagesArguments) {
    CommandDispatcher dispatcher{command_table(), h.app().app()};
    HeadlessCaller caller{dispatcher};
    using nlohmann::json;

    auto none = caller.call("profiles_get_avatar_data_url", {{"profileId", first.id}});
    ASSERT_TRUE(none.resolved()) << none.json;
    EXPECT_EQ(none.value(), json(nullptr));

    // The list is the PNG signature in decimal, 137 being 0x89. The same eight bytes come back
    // below as "iVBORw0KGgo=".
    auto uploaded = caller.call("profiles_upload_avatar", {{"profileId", first.id},
                                                           {"fileName", "me.png"},
                                                           {"contentType", "image/png"},
                                                           {"bytes", {137, 80, 78, 71, 13, 10, 26, 10}}});
    ASSERT_TRUE(uploaded.resolved()) << uploaded.json;
    EXPECT_EQ(uploaded.value()["avatarUrl"], h.account().account().avatar_url.value());

    auto url = caller.call("profiles_get_avatar_data_url", {{"profileId", first.id}});
    ASSERT_TRUE(url.resolved()) << url.json;
    EXPECT_EQ(url.value(), "data:image/png;base64,iVBORw0KGgo=");

    // The null display name means "leave it alone", so it is absent from the PATCH body. Clearing
    // the avatar must be sent as an explicit null.
    auto cleared = caller.call("profiles_update_remote_profile",
                               {{"profileId", first.id}, {"displayName", nullptr}, {"clearAvatar", true}});
    ASSERT_TRUE(cleared.resolved()) << cleared.json;
    EXPECT_EQ(cleared.value()["avatarUrl"], json(nullptr));
    EXPECT_EQ(h.account().requests("PATCH", "/users/me").at(0).body, R"({"avatar_url":null})");

    auto verified = caller.call("profiles_verify_session", {{"accessToken", "fresh-token"}});
    ASSERT_TRUE(verified.resolved()) << verified.json;
    EXPECT_EQ(verified.value()["userId"], "user-1");
    // The upload and the clearing account for the two events; reading the picture and verifying a
    // session add none.
    EXPECT_EQ(h.app().events().events_named(kProfilesChangedEvent).size(), 2u);
}

}  // namespace
}  // namespace tavro::profiles
