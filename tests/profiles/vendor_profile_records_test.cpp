// The vendor's account replies and a downloaded picture, read on their own: what is taken is
// exactly the text's values, and a refusal is the reader's text with its position.
#include "profiles/vendor_profile_records.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "profiles/avatar_checks.hpp"

namespace tavro::profiles {
namespace {

// Feeds literal JSON replies to the account, workspace, profile-update and avatar-upload readers,
// and literal headers and bodies to the avatar download check, so no request is made. Accepted
// input is compared by value, refused input by its complete error text, including the column for
// the JSON readers. Two tables drive the account and download tests, while the remaining readers
// share one plain test.
struct ReplyCase {
    std::string_view label;
    std::string_view body;
    std::optional<VerifiedUserWire> user;  // nullopt: refused with `error`
    std::string_view error;
};

class AccountReplyTest : public testing::TestWithParam<ReplyCase> {};

// An expected user decides which branch runs. The refusal branch returns early, because there is
// no value to compare after it.
TEST_P(AccountReplyTest, TakesTheAccountOrGivesTheReadersText) {
    auto const& c = GetParam();
    auto read = read_account_reply(c.body);
    if (!c.user) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, *c.user);
}

// Columns count from 1 and point to where the reader noticed the problem. The missing `email` is
// known only at the brace closing the inner object, column 31; the repeated `id` is caught at the
// end of its second key, column 22, before its value is read. An unknown member such as "x" is
// ignored. Labels become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountReplyTest,
    testing::Values(
        ReplyCase{"with_picture", R"({"data":{"id":"u","email":"e@x","name":"Ada","avatar_url":"https://c/a.png"}})",
                  VerifiedUserWire{.id = "u", .email = "e@x", .name = "Ada", .avatar_url = "https://c/a.png"}, ""},
        ReplyCase{"null_picture_and_unknown_member",
                  R"({"data":{"id":"u","email":"e","name":"n","avatar_url":null,"x":1}})",
                  VerifiedUserWire{.id = "u", .email = "e", .name = "n", .avatar_url = std::nullopt}, ""},
        ReplyCase{"without_email", R"({"data":{"id":"u","name":"Ada"}})", std::nullopt,
                  "missing field `email` at line 1 column 31"},
        ReplyCase{"repeated_id", R"({"data":{"id":"u","id":"v","email":"e","name":"n"}})", std::nullopt,
                  "duplicate field `id` at line 1 column 22"},
        ReplyCase{"trailing_text", R"({"data":{"id":"u","email":"e","name":"n"}} x)", std::nullopt,
                  "trailing characters at line 1 column 44"},
        ReplyCase{"picture_as_number", R"({"data":{"id":"u","email":"e","name":"n","avatar_url":5}})", std::nullopt,
                  "invalid type: integer `5`, expected a string at line 1 column 55"}),
    [](auto const& info) { return std::string(info.param.label); });

// "Team" stands before the personal workspace in the reply and has to stay there, so neither id
// nor kind sorts the result.
TEST(VendorRepliesTest, WorkspacesKeepTheVendorsOrderAndTheUpdatedUserIsTheAnswersOwn) {
    auto workspaces = read_workspaces_reply(
        R"({"data":[{"id":"o2","name":"Team","is_personal":false},{"id":"o1","name":"Me","is_personal":true}]})");
    ASSERT_TRUE(workspaces) << workspaces.error().message;
    ASSERT_EQ(workspaces->size(), 2u);
    EXPECT_EQ((*workspaces)[0], (VerifiedOrganizationWire{.id = "o2", .name = "Team", .is_personal = false}));
    EXPECT_EQ((*workspaces)[1], (VerifiedOrganizationWire{.id = "o1", .name = "Me", .is_personal = true}));

    // `is_personal` is required and does not default to false. Column 33 is the brace that closes
    // the workspace object.
    auto refused = read_workspaces_reply(R"({"data":[{"id":"o","name":"Team"}]})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "missing field `is_personal` at line 1 column 33");

    auto updated = read_profile_updated_reply(R"({"data":{"user":{"id":"u","email":"e","name":"Ada L"}}})");
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->name, "Ada L");

    // This reader unwraps the reply down to the bare URL string.
    auto uploaded = read_avatar_uploaded_reply(R"({"data":{"avatar_url":"https://c/u.png"}})");
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    EXPECT_EQ(*uploaded, "https://c/u.png");
}

// One column serves both outcomes, since a data URL and a refusal text cannot be mistaken for each
// other.
struct DownloadCase {
    std::string_view label;
    std::optional<std::string_view> content_type;
    std::string_view body;
    std::string_view expected;  // the URL or the refusal
};

class AvatarDownloadTest : public testing::TestWithParam<DownloadCase> {};

// Success and failure are folded into one string, so an unexpected refusal prints its message next
// to the expected URL.
TEST_P(AvatarDownloadTest, TakesOnlyAPngOfOneByteTo2MiB) {
    auto const& c = GetParam();
    auto url = avatar_download_data_url(c.content_type, c.body);
    EXPECT_EQ(url ? *url : url.error().message, c.expected);
}

// The type must be spelled in lower case, and a parameter after it is accepted but left out of the
// data URL. The tab before "q=1" passes, whereas the byte 0x01 in a parameter refuses the whole
// header. "ab" is two bytes, so its base64 form "YWI=" ends in padding; "abc" fills a group of
// three and gives "YWJj". An empty body has a valid type and is refused for its size.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvatarDownloadTest,
    testing::Values(DownloadCase{"png", "image/png", "abc", "data:image/png;base64,YWJj"},
                    DownloadCase{"png_with_parameter", "image/png;\tq=1", "ab", "data:image/png;base64,YWI="},
                    DownloadCase{"no_header", std::nullopt, "abc",
                                 "Avatar download returned an unexpected content type"},
                    DownloadCase{"capitals", "IMAGE/PNG", "abc", "Avatar download returned an unexpected content type"},
                    DownloadCase{"control_byte_in_parameter", "image/png; x=\x01", "abc",
                                 "Avatar download returned an unexpected content type"},
                    DownloadCase{"empty_body", "image/png", "", "Avatar download returned an invalid image size"}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::profiles
