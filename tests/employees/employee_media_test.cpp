#include "employees/employee_media.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/ascii.hpp"
#include "core/asset_grants.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/profile_endpoints_stand_in.hpp"
#include "support/tls_front.hpp"

namespace tavro::employees {
namespace {

using support::ProfileEndpointsStandIn;
using support::ProfileVendorHarness;
using support::RecordedRequest;
using support::Reply;
using testing::HasSubstr;
using testing::Not;

// The first name is in mixed case on purpose, so reading it needs a lookup that ignores case.
// "PROFILE" is a placeholder that suffices for the header table; `PictureUploadTest::headers`
// swaps in the id of a real profile.
RawHeaders picture_headers(std::string file_name = "me.png", std::string content_type = "image/png",
                           std::string slug = "researcher") {
    return {{"X-File-Name", std::move(file_name)},
            {"x-profile-id", "PROFILE"},
            {"x-organization-id", "org-1"},
            {"x-template-slug", std::move(slug)},
            {"x-content-type", std::move(content_type)}};
}

// Bytes run 1, 14, 27 and so on modulo 256. As 13 is odd, all 256 values occur before the pattern
// repeats, so zero bytes and line breaks are included in any body of 256 bytes or more.
RawBody raw(std::size_t size, RawHeaders headers) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return RawBody{true, std::make_shared<std::vector<std::uint8_t> const>(std::move(bytes)), std::move(headers)};
}

// Dereferences the shared bytes, so it needs a body made by `raw`; a default `RawBody{}` will not
// do.
std::string text_of(RawBody const& body) { return std::string(body.bytes->begin(), body.bytes->end()); }

// ---- The header rules, as a table ----

struct HeaderCase {
    std::string_view label;
    RawHeaders headers;
    std::string_view expected_error;  // empty: read
    std::string_view file_name = {};
    std::string_view slug = {};
    std::string_view content_type = {};
};

class PictureHeadersTest : public testing::TestWithParam<HeaderCase> {};

// A row with an error text expects a refusal and ends there; the fields after it are then left
// empty. The profile and organisation are the same in all accepted rows, so they are compared with
// constants.
TEST_P(PictureHeadersTest, ReadsOrNamesTheFirstFault) {
    auto const& c = GetParam();
    auto read = picture_upload_from(c.headers);
    if (!c.expected_error.empty()) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.expected_error);
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->file_name, c.file_name);
    EXPECT_EQ(read->template_slug, c.slug);
    EXPECT_EQ(read->content_type, c.content_type);
    EXPECT_EQ(read->profile_id, "PROFILE");
    EXPECT_EQ(read->organization_id, "org-1");
}

// Compares names exactly, so pass the spelling `picture_headers` uses: "x-file-name" would remove
// nothing, because that header is written "X-File-Name".
RawHeaders without(RawHeaders headers, std::string_view name) {
    std::erase_if(headers, [&](auto const& header) { return header.first == name; });
    return headers;
}

// Percent escapes are decoded first and the result judged after: "%20%20" is blank and becomes
// "picture", while "%20a.png" keeps its blank. Broken escapes such as "%4g" are copied as they
// are. A decoded value that is not UTF-8, like "%FF", is unreadable, whereas raw non-ASCII or
// control bytes make the header count as missing. When two things are wrong, an unreadable name is
// reported before a missing type.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureHeadersTest,
    testing::Values(
        HeaderCase{"plain", picture_headers(), "", "me.png", "researcher", "image/png"},
        HeaderCase{"type_trimmed_and_lower_cased", picture_headers("a.png", " IMAGE/PNG "), "", "a.png", "researcher",
                   "image/png"},
        HeaderCase{"two_encoded_blanks_become_picture", picture_headers("%20%20"), "", "picture", "researcher",
                   "image/png"},
        HeaderCase{"empty_name_becomes_picture", picture_headers(""), "", "picture", "researcher", "image/png"},
        HeaderCase{"surrounding_blanks_of_a_name_kept", picture_headers("%20a.png"), "", " a.png", "researcher",
                   "image/png"},
        HeaderCase{"encoded_slash_decoded", picture_headers("a%2Fb.png"), "", "a/b.png", "researcher", "image/png"},
        HeaderCase{"lone_percent_copied", picture_headers("100%"), "", "100%", "researcher", "image/png"},
        HeaderCase{"percent_without_two_hex_digits_copied", picture_headers("a%4g%4"), "", "a%4g%4", "researcher",
                   "image/png"},
        HeaderCase{"plus_stays", picture_headers("a+b"), "", "a+b", "researcher", "image/png"},
        HeaderCase{"utf8_escapes_decoded", picture_headers("%C3%A9.png"), "", "\xC3\xA9.png", "researcher",
                   "image/png"},
        HeaderCase{"slug_decoded", picture_headers("a.png", "image/png", "my%20slug"), "", "a.png", "my slug",
                   "image/png"},
        HeaderCase{"lone_byte_escape_unreadable", picture_headers("%FF"),
                   "The picture upload has an unreadable x-file-name."},
        HeaderCase{"raw_non_ascii_counts_as_missing", picture_headers("\xC3\xA9.png"),
                   "The picture upload is missing x-file-name."},
        HeaderCase{"control_byte_counts_as_missing", picture_headers("a\nb"),
                   "The picture upload is missing x-file-name."},
        HeaderCase{"unreadable_slug", picture_headers("a.png", "image/png", "%C3"),
                   "The picture upload has an unreadable x-template-slug."},
        HeaderCase{"missing_profile", without(picture_headers(), "x-profile-id"),
                   "The picture upload is missing x-profile-id."},
        HeaderCase{"missing_type_only_after_the_other_four", without(picture_headers("%FF"), "x-content-type"),
                   "The picture upload has an unreadable x-file-name."},
        HeaderCase{"missing_type", without(picture_headers(), "x-content-type"),
                   "The picture upload is missing x-content-type."}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(PictureHeaders, TheFirstValueOfANameCountsInAnyCase) {
    // The spelling that matches the lookup exactly comes second, so an exact match preferred over
    // the first one would return "second" and fail.
    RawHeaders headers{{"X-PROFILE-ID", "first"}, {"x-profile-id", "second"}};
    EXPECT_EQ(header_text(headers, "x-profile-id").value_or(""), "first");
}

struct SizeCase {
    std::string_view label;
    std::uint64_t size;
    std::string_view type;
    std::string_view expected;  // empty: accepted
};

class PictureCheckTest : public testing::TestWithParam<SizeCase> {};

// When both are wrong the size text wins, for an empty file as well as for one that is too large.
TEST_P(PictureCheckTest, SizeBeforeType) {
    auto const& c = GetParam();
    auto checked = check_picture(c.size, c.type);
    if (c.expected.empty()) {
        EXPECT_TRUE(checked) << checked.error().message;
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, c.expected);
    }
}

// The limit is inclusive: 5 x 1024 x 1024 = 5,242,880 bytes pass and one more fails. "image/jpg"
// is refused, because only the registered name "image/jpeg" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureCheckTest,
    testing::Values(SizeCase{"five_mib_passes", 5'242'880, "image/png", ""},
                    SizeCase{"one_more_fails", 5'242'881, "image/png", "Employee pictures are up to 5 MiB."},
                    SizeCase{"one_more_with_a_bad_type_is_still_size", 5'242'881, "image/gif",
                             "Employee pictures are up to 5 MiB."},
                    SizeCase{"empty_with_a_bad_type", 0, "image/gif", "This file is empty. Choose a picture."},
                    SizeCase{"jpeg", 1, "image/jpeg", ""}, SizeCase{"webp", 1, "image/webp", ""},
                    SizeCase{"jpg_refused", 1, "image/jpg", "Employee pictures are PNG, JPEG or WebP."},
                    SizeCase{"gif_refused", 1, "image/gif", "Employee pictures are PNG, JPEG or WebP."}),
    [](auto const& info) { return std::string(info.param.label); });

// A slash inside a value becomes "%2F", so it cannot add a path segment and reach a different
// route. The base may end in a slash or not; neither form doubles or loses the separator.
TEST(TemplateAvatarUrl, EncodesEachValueAsOneSegment) {
    EXPECT_EQ(template_avatar_url("https://api.example/v1/", "org/1", "a/b").value_or(""),
              "https://api.example/v1/organizations/org%2F1/templates/a%2Fb/avatar");
    EXPECT_EQ(template_avatar_url("https://api.example", "o", "my slug").value_or(""),
              "https://api.example/organizations/o/templates/my%20slug/avatar");
    auto relative = template_avatar_url("api.example", "o", "s");
    ASSERT_FALSE(relative);
    EXPECT_THAT(relative.error().message, testing::StartsWith("Invalid API base: "));
    // A base with a query is refused, with a text that has no detail after it, unlike the one for
    // a base without a scheme.
    auto queried = template_avatar_url("https://api.example/?x=1", "o", "s");
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error().message, "Invalid API base");
}

// ---- The upload against a vendor stand-in ----

// The template avatar route: the session's bearer only, a 401 on demand, and an echo of the one
// part it received.
class AvatarRoute {
public:
    explicit AvatarRoute(ProfileVendorHarness& h) : m_h(h) {
        m_server = support::LargeBodyServer::start([this](RecordedRequest const& request) { return answer(request); });
    }
    std::string origin() const { return m_server->origin(); }
    std::vector<RecordedRequest> requests() const { return m_server->requests(); }
    // The next `count` requests get a 401 whatever bearer they carry, which forces the upload into
    // its refresh path even with a valid token.
    void refuse_next(int count) { m_refusals = count; }
    // Overrides everything else: a fixed reply is given before refusals, bearer or body are looked
    // at, and to each later request too.
    void answer_with(Reply reply) { m_fixed = std::move(reply); }

private:
    Reply answer(RecordedRequest const& request) {
        if (m_fixed) return *m_fixed;
        if (m_refusals > 0) {
            --m_refusals;
            return Reply::json(401, R"({"error":"unauthorized"})");
        }
        // Compared with the vendor's session as it is now, so after a refresh the old token no
        // longer passes and a retry has to carry the new one.
        if (request.bearer() != m_h.vendor().session().access_token) return Reply::json(401, R"({"error":"bearer"})");
        auto part = ProfileEndpointsStandIn::single_part(request);
        if (!part) return Reply::json(400, R"({"error":"not one part"})");
        // Sends back the length instead of the bytes, so a test can check a 5 MiB upload from a
        // short answer.
        nlohmann::json echo{{"data",
                             {{"part", part->name},
                              {"file_name", part->filename},
                              {"content_type", part->content_type},
                              {"length", part->bytes.size()}}}};
        return Reply::json(200, echo.dump());
    }

    ProfileVendorHarness& m_h;
    std::unique_ptr<support::LargeBodyServer> m_server;
    std::atomic<int> m_refusals{0};
    std::optional<Reply> m_fixed;
};

class PictureUploadTest : public testing::Test {
protected:
    // Vendor and profile start with the same tokens, so a first send with the stored token is
    // accepted unless a test asks for refusals.
    void SetUp() override {
        profile = h.app().create(profiles::test::account("user-1", "org-1"));
        h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
        h.sign_in(profile.id, "access-0", "refresh-0");
    }
    RawHeaders headers(std::string file_name = "me.png", std::string type = "image/png",
                       std::string slug = "researcher") {
        auto out = picture_headers(std::move(file_name), std::move(type), std::move(slug));
        // The upload looks the profile up by this header, so the placeholder has to become the id
        // made in SetUp.
        for (auto& [name, value] : out)
            if (name == "x-profile-id") value = profile.id;
        return out;
    }
    // The route's own origin serves as the API base. A value means that a server answered,
    // whatever the status; an error means the upload was refused or could not be made.
    Result<VornReply> upload(AvatarRoute& route, RawBody body) {
        return h.run(upload_picture(h.app().app(), h.client(), route.origin(), std::move(body)));
    }
    // Counted at the vendor harness, not at the avatar route, since refreshes go to the vendor.
    std::size_t refreshes() { return h.vendor().count("POST", "/auth/refresh"); }

    ProfileVendorHarness h;
    profiles::Profile profile;
};

TEST_F(PictureUploadTest, SendsFiveMiBAsTheOneFilePartAndPassesTheAnswerOn) {
    AvatarRoute route(h);
    // The raw header values differ from what must be sent. The slug is decoded to "my slug" and
    // encoded again for the path, the file name becomes "a/b.png" in the part, and the type is
    // trimmed and lower-cased.
    auto body = raw(kMaxPictureBytes, headers("a%2Fb.png", " IMAGE/PNG ", "my%20slug"));
    auto reply = upload(route, body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    auto const sent = route.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/organizations/org-1/templates/my%20slug/avatar");
    auto const part = ProfileEndpointsStandIn::single_part(sent[0]);
    ASSERT_TRUE(part);
    // `single_part` yields nothing unless the body holds exactly one part, so a match also rules
    // out extra form fields.
    EXPECT_EQ(*part, (ProfileEndpointsStandIn::UploadPart{
                         .name = "file", .filename = "a/b.png", .content_type = "image/png", .bytes = text_of(body)}));
    EXPECT_EQ(nlohmann::json::parse(reply->body)["data"]["length"], kMaxPictureBytes);
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(PictureUploadTest, RefusesBeforeSendingAnything) {
    AvatarRoute route(h);
    // Too large and of a wrong type at once, so the text also shows that the size is checked first
    // here.
    auto over = upload(route, raw(kMaxPictureBytes + 1, headers("a.png", "image/gif")));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Employee pictures are up to 5 MiB.");
    auto json_call = upload(route, RawBody{});
    ASSERT_FALSE(json_call);
    EXPECT_EQ(json_call.error().message, "The picture was not sent as a file.");
    EXPECT_TRUE(route.requests().empty());
}

TEST_F(PictureUploadTest, A401TwiceIsTheAnswerAfterOneRefreshAndTwoSends) {
    AvatarRoute route(h);
    // Both sends are refused. The second 401 is handed on as a normal reply with its status, not
    // as an error, and causes neither another refresh nor a third send.
    route.refuse_next(2);
    auto reply = upload(route, raw(10, headers()));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(route.requests().size(), 2u);
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(PictureUploadTest, A401OnceIsRetriedWithTheNewTokenAndTheSameBytes) {
    AvatarRoute route(h);
    route.refuse_next(1);
    auto body = raw(300, headers());
    auto reply = upload(route, body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    auto const sent = route.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bearer(), h.vendor().session().access_token);
    // Without this, the comparison above would also pass if the refresh had left the token
    // unchanged.
    EXPECT_NE(sent[1].bearer(), std::optional<std::string>("access-0"));
    // The body is needed twice, so the first send must not consume it.
    EXPECT_EQ(ProfileEndpointsStandIn::single_part(sent[1])->bytes, text_of(body));
}

TEST_F(PictureUploadTest, AProfileWithoutAnAccessTokenRefreshesBeforeTheFirstSend) {
    AvatarRoute route(h);
    auto descriptor = CredentialDescriptor::profile(profile.id, ProfileCredentialKind::AccessToken);
    ASSERT_TRUE(descriptor);
    // With no stored token there is nothing to send yet. The refresh comes first, and the route
    // sees a single request that already carries the new token.
    ASSERT_TRUE(credential_store::remove(h.app().app(), *descriptor));
    auto reply = upload(route, raw(10, headers()));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(refreshes(), 1u);
    auto const sent = route.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bearer(), h.vendor().session().access_token);
}

TEST_F(PictureUploadTest, A500IsPassedThroughAsTheAnswer) {
    // Statuses other than 401 are the caller's to judge: status and text come back untouched.
    AvatarRoute route(h);
    route.answer_with(Reply::text(500, "storage is down"));
    auto reply = upload(route, raw(10, headers()));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "storage is down");
}

TEST_F(PictureUploadTest, NeverLogsTheToken) {
    // Must exist before the upload starts, or its lines would be missed. The single refusal forces
    // a refresh, so both the old and the new token are in use during the call and both are
    // searched for.
    test::LogCapture logs;
    AvatarRoute route(h);
    route.refuse_next(1);
    ASSERT_TRUE(upload(route, raw(10, headers())));
    EXPECT_THAT(logs.lines(), testing::Each(Not(HasSubstr("access-0"))));
    EXPECT_THAT(logs.lines(), testing::Each(Not(HasSubstr(h.vendor().session().access_token))));
}

TEST_F(PictureUploadTest, TheCommandTakesOnlyARawBody) {
    CommandDispatcher dispatcher{command_table(), h.app().app()};
    HeadlessCaller caller{dispatcher};
    // A JSON payload is refused even though it has a "bytes" member, with the same text as an
    // upload without a raw body.
    auto json_call = caller.call("employee_media_upload_picture", CommandPayload::from_value({{"bytes", "AAAA"}}));
    ASSERT_FALSE(json_call.resolved());
    EXPECT_EQ(json_call.value(), "The picture was not sent as a file.");

    // The command takes no API base from the caller, so this reply is scripted on the harness's
    // vendor instead of an `AvatarRoute`.
    h.vendor().script("POST", "/organizations/org-1/templates/researcher/avatar",
                      Reply::json(200, R"({"data":{"avatar_url":"https://cdn/a.png"}})"));
    auto body = raw(64, headers());
    auto raw_call = caller.call(
        "employee_media_upload_picture",
        CommandPayload::from_bytes(std::vector<std::uint8_t>(body.bytes->begin(), body.bytes->end()), body.headers));
    ASSERT_TRUE(raw_call.resolved()) << raw_call.json;
    EXPECT_EQ(raw_call.value()["status"], 200);
    auto const sent = h.vendor().requests("POST", "/organizations/org-1/templates/researcher/avatar");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ProfileEndpointsStandIn::single_part(sent[0])->bytes, text_of(body));
}

// ---- The intro video ----

TEST(UploadHeaders, AreCheckedInNameOrderAndCarryTheExactLength) {
    // The map sorts by byte value, so "Content-Type" comes before "x-goog-meta" because capitals
    // sort first. Content-Length is not in the input; it is added at the end from the size.
    auto sent = upload_headers({{"x-goog-meta", "a"}, {"Content-Type", "video/mp4"}}, 10);
    ASSERT_TRUE(sent) << sent.error().message;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& header : *sent)
        pairs.emplace_back(header.name, header.value);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "video/mp4"}, {"x-goog-meta", "a"}, {"Content-Length", "10"}}));

    struct Case {
        std::map<std::string, std::string> headers;
        std::string_view expected;  // empty: sent
    };
    // A length given by the vendor is compared as text, so "010", "+10" and "10 " fail although
    // they read as ten. Names must be valid header tokens. Values may hold tabs and bytes above
    // 0x7F, but no other control characters and no DEL. The text for a bad value names the header
    // in lower case, the one for a bad name as it was given.
    for (auto const& c : std::vector<Case>{
             {{{"Content-Length", "10"}}, ""},
             {{{"content-length", "10"}}, ""},
             {{{"Content-Length", "010"}}, "Vorn's upload length does not match the video. Upload it again."},
             {{{"Content-Length", "10 "}}, "Vorn's upload length does not match the video. Upload it again."},
             {{{"Content-Length", "+10"}}, "Vorn's upload length does not match the video. Upload it again."},
             {{{"Content-Length", "11"}}, "Vorn's upload length does not match the video. Upload it again."},
             {{{"x bad", "1"}}, "Vorn returned an invalid upload header (x bad)."},
             {{{"", "1"}}, "Vorn returned an invalid upload header ()."},
             {{{"X-Meta", "a\nb"}}, "Vorn returned an invalid value for x-meta."},
             {{{"X-Meta", std::string("a\0b", 3)}}, "Vorn returned an invalid value for x-meta."},
             {{{"X-Meta", "a\x7f"}}, "Vorn returned an invalid value for x-meta."},
             {{{"X-Meta", "tab\tand \xC3\xA9"}}, ""},
         }) {
        auto checked = upload_headers(c.headers, 10);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked) << c.headers.begin()->first;
            EXPECT_EQ(checked.error().message, c.expected);
        }
    }
}

TEST(UploadHeaders, ANameRepeatedInAnotherCaseReplacesTheEarlierValue) {
    // "X-Meta" sorts before "x-meta", so "second" is handled last and wins, while the first
    // spelling stays. The second entry in the list is the added Content-Length.
    auto sent = upload_headers({{"X-Meta", "first"}, {"x-meta", "second"}}, 0);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_EQ((*sent)[0].name, "X-Meta");
    EXPECT_EQ((*sent)[0].value, "second");
}

// The scheme and method are compared without regard to case, and a loopback host with a port is
// fine. A well-formed address with another scheme gets its own text; one that does not parse, or
// has no host, gets the "invalid" text.
TEST(UploadAddress, OnlyHttpsOfAnyHostAndPutOfAnyCase) {
    EXPECT_TRUE(check_upload_address("https://storage.example/b?sig=1"));
    EXPECT_TRUE(check_upload_address("HTTPS://127.0.0.2:9/x"));
    for (auto const* address : {"http://storage.example/b", "ftp://storage.example/b"}) {
        auto refused = check_upload_address(address);
        ASSERT_FALSE(refused) << address;
        EXPECT_EQ(refused.error().message, "Vorn returned an upload address that is not HTTPS.");
    }
    for (auto const* address : {"storage.example/b", "", "https:/x", "https://", "https://a b"}) {
        auto refused = check_upload_address(address);
        ASSERT_FALSE(refused) << address;
        EXPECT_EQ(refused.error().message, "Vorn returned an invalid upload address.");
    }
    for (auto const* method : {"put", "Put", "PUT"})
        EXPECT_TRUE(check_upload_method(method)) << method;
    auto post = check_upload_method("POST");
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().message, "Vorn asked for an upload method Desktop does not send (POST).");
}

// A storage host behind TLS: records each PUT whole and answers with `status`, or holds the answer
// until released (a slow reader, an answer that never comes in time).
class StorageHost {
public:
    // The plain server does the recording and the TLS front passes connections on to its port.
    // Tests get the front's address, because uploads accept HTTPS only.
    StorageHost() {
        m_server = support::LargeBodyServer::start([this](RecordedRequest const&) {
            // The wait is capped at 20 seconds, so a test that never releases the answer still
            // ends.
            if (m_hold) m_released.wait_for(std::chrono::seconds(20));
            return Reply::text(m_status.load(), "");
        });
        m_front = support::TlsFront::start(port_of(m_server->origin()));
    }
    // Frees a held answer before the members go, otherwise stopping the server could wait for the
    // handler.
    ~StorageHost() { release(); }
    std::string url(std::string_view path) const { return m_front->url(path); }
    std::vector<RecordedRequest> requests() const { return m_server->requests(); }
    void answer(int status) { m_status = status; }
    void hold() { m_hold = true; }
    // A promise can be set only once and throws the second time, so the exchange lets one call
    // through; the destructor often comes after an explicit release. Without `hold` it does
    // nothing. Afterwards the future stays ready, so later requests are answered at once.
    void release() {
        if (m_hold && !m_done.exchange(true)) m_release.set_value();
    }

private:
    static std::uint16_t port_of(std::string const& origin) {
        return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    }
    // Declared before the servers, so a held answer still has them when the servers stop.
    std::atomic<int> m_status{200};
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_done{false};
    std::promise<void> m_release;
    // Initialised from the promise above, so it must be declared after it.
    std::shared_future<void> m_released{m_release.get_future().share()};
    std::unique_ptr<support::LargeBodyServer> m_server;
    std::unique_ptr<support::TlsFront> m_front;
};

class VideoSendTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep the folders of parallel runs apart.
        folder =
            std::filesystem::temp_directory_path() / ("tavro-media-" + std::to_string(::getpid()) + "-" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A file of `size` bytes, chosen in the dialog.
    std::string video(std::size_t size, std::string_view name = "intro.mp4") {
        auto path = folder / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 31 + 7));
        out.close();
        EXPECT_TRUE(chosen_files().allow(path));
        return path.string();
    }
    std::string contents(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The size is passed separately from the file, so a test can claim a wrong one. The metadata
    // value is distinctive enough to search the logs for.
    VideoSend send_of(std::string path, std::uint64_t size, std::string id = "up-1") {
        return VideoSend{std::move(id),
                         std::move(path),
                         storage.url("/bucket/intro.mp4?sig=abc"),
                         "put",
                         {{"Content-Type", "video/mp4"}, {"x-amz-meta-owner", "signed-value-42"}},
                         size};
    }
    // Waits for the send to end. A test that has to act in the middle uses `h.start` and keeps the
    // future.
    Result<void> send(VideoSend what, VideoSendOptions options = {}) {
        return h.run(send_intro_video(h.app().app(), registry, clock, std::move(what), options));
    }
    // Collects the events of all sends made so far in the test, in order; nothing is cleared
    // between sends.
    std::vector<nlohmann::json> progress() {
        std::vector<nlohmann::json> out;
        for (auto const& event : h.app().events().events_named(kUploadProgressEvent))
            out.push_back(event.payload_json());
        return out;
    }

    ProfileVendorHarness h;
    StorageHost storage;
    ManualClock clock{5'000'000};
    // Ages pending cancels by the clock, so the clock is declared first.
    Uploads registry{clock};
    std::filesystem::path folder;
};

TEST_F(VideoSendTest, StreamsTheFileWithExactlyTheVendorsHeadersAndReportsProgress) {
    auto const path = video(300'000);
    // The vendor may spell the method in any case, but the wire must carry "PUT".
    for (auto const* method : {"put", "Put", "PUT"}) {
        auto what = send_of(path, 300'000);
        what.method = method;
        auto sent = send(what);
        ASSERT_TRUE(sent) << sent.error().message;
    }
    auto const requests = storage.requests();
    ASSERT_EQ(requests.size(), 3u);
    auto const& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/bucket/intro.mp4?sig=abc");
    EXPECT_EQ(put.body, contents(path));
    std::set<std::string> names;
    for (auto const& [name, value] : put.headers)
        names.insert(ascii_lower(name));
    // An exact set: anything an HTTP client adds by itself, such as a user agent, would fail here.
    // Only host and length are added to the two headers the vendor gave.
    EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "x-amz-meta-owner", "content-length"}));
    EXPECT_EQ(put.header("Content-Length"), "300000");
    // The id is released once the send is over, which is also why the loop can use it three times.
    EXPECT_FALSE(registry.sending("up-1"));

    // The clock does not move: the first event and the last one only, for each send.
    auto const events = progress();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], (nlohmann::json{{"uploadId", "up-1"}, {"sentBytes", 0}, {"totalBytes", 300'000}}));
    EXPECT_EQ(events[1], (nlohmann::json{{"uploadId", "up-1"}, {"sentBytes", 300'000}, {"totalBytes", 300'000}}));
}

TEST_F(VideoSendTest, AZeroByteFileSendsAnEmptyBodyWithOneEvent) {
    auto const path = video(0);
    ASSERT_TRUE(send(send_of(path, 0)));
    auto const requests = storage.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].body, "");
    // The starting event and the final one would both say 0 of 0, so only one is reported.
    EXPECT_EQ(progress(), (std::vector<nlohmann::json>{{{"uploadId", "up-1"}, {"sentBytes", 0}, {"totalBytes", 0}}}));
}

TEST_F(VideoSendTest, StatusesAreJudged) {
    // One choice in the dialog covers several sends: the file is granted once here and sent four
    // times.
    auto const path = video(1000);
    struct Case {
        int status;
        std::string_view expected;  // empty: success
    };
    // Both 200 and 204 count as success. A 403 is taken as an expired address and gets that text,
    // while the 500 is named by its number.
    for (auto const& c : std::vector<Case>{
             {200, ""},
             {204, ""},
             {403, "The upload address expired before the video finished sending. Upload the video again."},
             {500, "Storage refused the video (HTTP 500). Upload it again."},
         }) {
        storage.answer(c.status);
        auto sent = send(send_of(path, 1000));
        if (c.expected.empty()) {
            EXPECT_TRUE(sent) << c.status << ": " << sent.error().message;
        } else {
            ASSERT_FALSE(sent) << c.status;
            EXPECT_EQ(sent.error().message, c.expected);
        }
    }
}

TEST_F(VideoSendTest, RefusesBeforeAnyRequestOrEvent) {
    auto const path = video(1000);
    struct Case {
        VideoSend send;
        std::string_view expected;
    };
    // Each row changes one thing in an otherwise good send, so the text can have only one cause.
    // The file is 1000 bytes long, and a claimed size off by one in either direction is refused.
    auto with = [&](auto change) {
        auto what = send_of(path, 1000);
        change(what);
        return what;
    };
    for (auto const& c : std::vector<Case>{
             {with([](VideoSend& s) { s.size_bytes = 1001; }),
              "The video changed after it was chosen. Choose it again."},
             {with([](VideoSend& s) { s.size_bytes = 999; }),
              "The video changed after it was chosen. Choose it again."},
             {with([](VideoSend& s) { s.method = "POST"; }),
              "Vorn asked for an upload method Desktop does not send (POST)."},
             {with([](VideoSend& s) { s.headers["Content-Length"] = "1001"; }),
              "Vorn's upload length does not match the video. Upload it again."},
             {with([](VideoSend& s) { s.headers["x bad"] = "1"; }), "Vorn returned an invalid upload header (x bad)."},
             {with([&](VideoSend& s) { s.path = (folder / "elsewhere.mp4").string(); }),
              "Choose the file in Desktop's file dialog first."},
         }) {
        auto sent = send(c.send);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, c.expected);
    }
    // Checked after all rows: no refusal reached the storage host, and none reported even a 0-byte
    // start.
    EXPECT_TRUE(storage.requests().empty());
    EXPECT_TRUE(progress().empty());
}

TEST_F(VideoSendTest, AddressesOtherThanHttpsAreRefusedBeforeRegistering) {
    auto const path = video(10);
    // Used as a probe. If one of the bad addresses got as far as registering, it would use up this
    // cancel and the good send at the end would go through. That send being cancelled shows that
    // the address is checked first.
    registry.cancel("up-1");  // a pending cancel that a registration would consume
    for (auto const* address : {"http://127.0.0.1:9/x", "ftp://127.0.0.1:9/x", "127.0.0.1:9/x"}) {
        auto what = send_of(path, 10);
        what.upload_url = address;
        auto sent = send(what);
        ASSERT_FALSE(sent) << address;
        EXPECT_THAT(sent.error().message, HasSubstr("upload address")) << address;
    }
    auto sent = send(send_of(path, 10));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "The upload was cancelled.");
    EXPECT_TRUE(storage.requests().empty());
}

TEST_F(VideoSendTest, ACancelBeforeTheSendRefusesItFor60Seconds) {
    auto const path = video(10);
    registry.cancel("up-1");
    // One millisecond short of the limit, so the cancel still counts. It is used up by the send it
    // refuses.
    clock.advance_ms(59'999);
    auto refused = send(send_of(path, 10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The upload was cancelled.");
    // Consumed: the next send goes.
    EXPECT_TRUE(send(send_of(path, 10)));

    registry.cancel("up-1");
    // At exactly 60,000 ms the cancel has lapsed. The two requests counted below are the two sends
    // that went through.
    clock.advance_ms(60'000);
    EXPECT_TRUE(send(send_of(path, 10)));
    EXPECT_EQ(storage.requests().size(), 2u);
}

TEST_F(VideoSendTest, ACancelDuringTheSendEndsItAndTheIdIsFreeAtOnce) {
    auto const path = video(100'000);
    storage.hold();
    auto running = h.start(send_intro_video(h.app().app(), registry, clock, send_of(path, 100'000)));
    // The send is registered and on the wire.
    for (int i = 0; i < 2000 && (!registry.sending("up-1") || storage.requests().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(registry.sending("up-1"));

    // A second send with the same id is refused and must not disturb the first, so the id is still
    // checked as busy afterwards.
    auto second = send(send_of(path, 100'000));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "This video is already uploading.");
    EXPECT_TRUE(registry.sending("up-1"));

    registry.cancel("up-1");
    // The storage host is still holding its answer, so the send can end this soon only because of
    // the cancel.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto ended = running.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "The upload was cancelled.");
    EXPECT_FALSE(registry.sending("up-1"));
    // Needed before the next send, whose answer would otherwise be held as well.
    storage.release();
    storage.answer(200);
    EXPECT_TRUE(send(send_of(path, 100'000)));
}

TEST_F(VideoSendTest, TheTimeLimitGivesTheExpiryText) {
    auto const path = video(1000);
    storage.hold();
    // The 400 ms pass in real time, as the manual clock is not moved. The host holds its answer
    // much longer, and running out of time gives the same text as a 403.
    auto sent = send(send_of(path, 1000), VideoSendOptions{.timeout_ms = 400});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message,
              "The upload address expired before the video finished sending. Upload the video again.");
}

TEST_F(VideoSendTest, NoHeaderValueIsLogged) {
    test::LogCapture logs;
    auto const path = video(1000);
    // A failing send is used so that the error path, where details might be logged, is covered.
    storage.answer(500);
    ASSERT_FALSE(send(send_of(path, 1000)));
    EXPECT_THAT(logs.lines(), testing::Each(Not(HasSubstr("signed-value-42"))));
}

// The grant is for the file chosen, not for whatever stands at its path later.
TEST_F(VideoSendTest, AFileSwappedInAtAChosenPathIsNeitherReadNorSent) {
    auto const path = video(1000);
    auto const swapped = folder / "swapped.mp4";
    {
        std::ofstream out(swapped, std::ios::binary);
        // The same 1000 bytes in size, so the size check cannot notice the swap; only the identity
        // of the granted file can.
        out << std::string(1000, 'x');
    }
    // Renaming puts a different file at the granted path without touching the path itself.
    std::filesystem::rename(swapped, path);

    auto sent = send(send_of(path, 1000));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "The file changed after it was chosen. Choose it again.");
    // Reading the name and size applies the same check as sending, so it gives the same refusal.
    auto info = h.run(media_file_info(h.app().app(), path));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, "The file changed after it was chosen. Choose it again.");
    EXPECT_TRUE(storage.requests().empty());

    // Chosen again, it is the file now.
    ASSERT_TRUE(chosen_files().allow(path));
    EXPECT_TRUE(h.run(media_file_info(h.app().app(), path)));
}

TEST_F(VideoSendTest, FileInfoAnswersNameAndSizeOfChosenFilesOnly) {
    // The name holds a blank and a two-byte UTF-8 letter, and both must come back unchanged.
    auto const path = video(1234, "clip \xC3\xA9.mp4");
    auto info = h.run(media_file_info(h.app().app(), path));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->file_name, "clip \xC3\xA9.mp4");
    EXPECT_EQ(info->size_bytes, 1234u);

    // A folder can be granted, so it passes the dialog check and is refused for what it is, with a
    // text different from that of a path never chosen.
    ASSERT_TRUE(chosen_files().allow(folder));
    auto folder_info = h.run(media_file_info(h.app().app(), folder.string()));
    ASSERT_FALSE(folder_info);
    EXPECT_EQ(folder_info.error().message, "Choose a file, not a folder.");

    auto unchosen = h.run(media_file_info(h.app().app(), (folder / "other.mp4").string()));
    ASSERT_FALSE(unchosen);
    EXPECT_EQ(unchosen.error().message, "Choose the file in Desktop's file dialog first.");
}

}  // namespace
}  // namespace tavro::employees
