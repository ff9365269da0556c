// The passwords service client: its reply shapes and failure texts, the records' edges, the
// request bodies byte for byte, the 401 sequences on the stand-in, and the master-password rule.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/source_checkout.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "passwords_fixture.hpp"
#include "support/log_capture.hpp"
#include "vault/master_password.hpp"
#include "vault/passwords_records.hpp"
#include "vault/passwords_reply.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::vault {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::PasswordsStandIn;
using testing_support::PasswordsTest;
using testing_support::Reply;

// An empty error marks a row that must succeed; a failure row leaves data empty, since it is not
// compared there. The label becomes part of the test's name, so it may hold only letters, digits
// and underscores and must differ from the suite's other labels.
struct BodyCase {
    std::string_view label;
    std::string_view body;
    std::string_view data;   // compact JSON of the data read, when it succeeds
    std::string_view error;  // the failure's text (or its start, for the JSON reader's own texts)
};

class ParseDataBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(ParseDataBodyTest, RemovesTheEnvelopesOrNamesTheFailure) {
    auto const& c = GetParam();
    auto read = parse_data_body<json>(c.body);
    if (!c.error.empty()) {
        // The streamed dump is evaluated only when the assertion fails, which is when read holds a
        // value, so the dereference never meets an error.
        ASSERT_FALSE(read) << read->dump();
        // A prefix match lets the JSON reader's own texts go on with position details. It also
        // means that extra text after a full failure message goes unnoticed here.
        EXPECT_THAT(read.error().message, StartsWith(std::string(c.error)));
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    // dump() without an indent writes no spaces, and json keeps object keys sorted, so data in a
    // row has to be written the same way to match.
    EXPECT_EQ(read->dump(), c.data);
}

// The layers come off from the outside in: the vendor's data, the publisher's status and body,
// then the service's data. A body that is a string is parsed as JSON first. In
// bare_data_is_the_vendor_layer the single data is taken as the vendor's, which leaves {"x":1}
// with no data of its own, hence the missing field. The integers 404, 502 and 503 fail as upstream
// statuses, while 399, the text "500", 404.5 and -404 do not stop the read.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseDataBodyTest,
    testing::Values(
        BodyCase{"vendor_and_publisher", R"({"data":{"status":200,"body":{"data":{"x":1}}}})", R"({"x":1})", ""},
        BodyCase{"publisher_alone", R"({"status":200,"body":{"data":{"x":1}}})", R"({"x":1})", ""},
        BodyCase{"vendor_publisher_string", R"({"data":{"status":200,"body":"{\"data\":{\"x\":1}}"}})", R"({"x":1})",
                 ""},
        BodyCase{"publisher_string", R"({"status":200,"body":"{\"data\":[1,2]}"})", "[1,2]", ""},
        BodyCase{"vendor_and_service", R"({"data":{"data":{"x":1}},"pagination":{"has_more":true}})", R"({"x":1})", ""},
        BodyCase{"service_pagination_ignored", R"({"data":{"status":200,"body":{"data":7,"pagination":{}}}})", "7", ""},
        BodyCase{"bare_data_is_the_vendor_layer", R"({"data":{"x":1}})", "", "missing field `data`"},
        BodyCase{"upstream_404_object_body", R"({"data":{"status":404,"body":{"error":"gone","n":[1, 2]}}})", "",
                 R"(Tavro Passwords request failed with upstream HTTP 404: {"error":"gone","n":[1,2]})"},
        BodyCase{"upstream_without_body", R"({"data":{"status":503}})", "",
                 R"(Tavro Passwords request failed with upstream HTTP 503: {"status":503})"},
        BodyCase{"upstream_string_body_keeps_quotes", R"({"status":502,"body":"x"})", "",
                 R"(Tavro Passwords request failed with upstream HTTP 502: "x")"},
        BodyCase{"status_399_is_read", R"({"status":399,"body":{"data":{"x":1}}})", R"({"x":1})", ""},
        BodyCase{"status_text_500_is_read", R"({"status":"500","body":{"data":{"x":1}}})", R"({"x":1})", ""},
        BodyCase{"status_404_5_is_read", R"({"status":404.5,"body":{"data":{"x":1}}})", R"({"x":1})", ""},
        BodyCase{"negative_status_is_read", R"({"status":-404,"body":{"data":{"x":1}}})", R"({"x":1})", ""},
        BodyCase{"string_body_not_json", R"({"status":200,"body":"not json"})", "", "expected"},
        BodyCase{"empty_reply", "", "", "EOF while parsing"},
        BodyCase{"wrong_record_type", R"({"status":200,"body":5})", "",
                 "invalid type: integer `5`, expected struct DataResponse"},
        BodyCase{"sequence_form_reads_data_first", R"({"status":200,"body":[1]})", "1", ""}),
    [](auto const& info) { return std::string(info.param.label); });

// Each é takes two bytes in UTF-8, so the 240 characters built here are 480 bytes. A limit counted
// in bytes would already cut this text, and could cut in the middle of a character.
TEST(TruncateErrorBody, CountsCharactersNotBytes) {
    std::string at_limit;
    for (int i = 0; i < 240; ++i)
        at_limit += "é";
    // Exactly 240 characters is still within the limit, so the text comes back unchanged and
    // without the marker.
    EXPECT_EQ(truncate_error_body(at_limit), at_limit);
    // The 241st character is the first to be dropped. The marker is added after the 240 kept
    // characters and not counted among them, so the result is longer than the limit.
    std::string const over = at_limit + "ü";
    EXPECT_EQ(truncate_error_body(over), at_limit + "...[truncated]");
    EXPECT_EQ(truncate_error_body(std::string(300, 'x')), std::string(240, 'x') + "...[truncated]");
}

// One HTTP answer, as status and raw body, with the account state it has to be read as.
struct AccountAnswerCase {
    std::string_view label;
    int status;
    std::string_view body;
    VaultAccount account;
};

class VaultAccountOfTest : public testing::TestWithParam<AccountAnswerCase> {};

TEST_P(VaultAccountOfTest, TellsAnAccountFromNoneFromAFailure) {
    EXPECT_EQ(vault_account_of(GetParam().status, GetParam().body), GetParam().account);
}

// None needs both the 404 status and the exact error text: the same text under a 500, or a 404
// with other text, a non-text error or an HTML page, gives Unknown. Exists needs a success whose
// body can be read, so a 200 that wraps an upstream 404 is Unknown too, even with the no-account
// text inside. This keeps an outage or a wrong route from being taken for a missing account.
INSTANTIATE_TEST_SUITE_P(
    Answers, VaultAccountOfTest,
    testing::Values(AccountAnswerCase{"secrets", 200, R"({"data":{"data":{"secrets":{}}}})", VaultAccount::Exists},
                    AccountAnswerCase{"no_account", 404, R"({"error":"no vault account"})", VaultAccount::None},
                    AccountAnswerCase{"other_404", 404, R"({"error":"not found"})", VaultAccount::Unknown},
                    AccountAnswerCase{"bare_404", 404, "<html>Not Found</html>", VaultAccount::Unknown},
                    AccountAnswerCase{"error_not_text", 404, R"({"error":1})", VaultAccount::Unknown},
                    AccountAnswerCase{"server_error", 500, R"({"error":"no vault account"})", VaultAccount::Unknown},
                    AccountAnswerCase{"refused", 401, "{}", VaultAccount::Unknown},
                    AccountAnswerCase{"success_unreadable", 200, "not json", VaultAccount::Unknown},
                    AccountAnswerCase{"success_upstream_404", 200,
                                      R"({"status":404,"body":{"error":"no vault account"}})", VaultAccount::Unknown}),
    [](auto const& info) { return std::string(info.param.label); });

class AccountStateTest : public PasswordsTest {};

TEST_F(AccountStateTest, AFreshAccountHasNoneAndASetUpOneExists) {
    auto before = run(get_passwords_account_state(app.handle()));
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->dump(), R"({"account":"none"})");
    ASSERT_TRUE(setup());
    auto after = run(get_passwords_account_state(app.handle()));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->dump(), R"({"account":"exists"})");
}

TEST_F(AccountStateTest, AnAnswerItCannotReadIsAPlainSentenceWithTheDetailInTheLog) {
    // The scripted reply takes the place of the model's own answer, which would be a readable
    // "none" here.
    vendor->script("GET", PasswordsStandIn::path_of("/account/secrets"),
                   Reply::json(502, R"({"error":"upstream gone"})"));
    // The capture has to exist before the command runs, or the line with the detail would be
    // missed.
    test::LogCapture logs;
    auto read = run(get_passwords_account_state(app.handle()));
    ASSERT_FALSE(read);
    // The message is compared whole, so no part of the upstream body can slip into what the caller
    // is shown.
    EXPECT_EQ(read.error().message, kAccountCheckFailed);
    EXPECT_EQ(logs.lines_containing("upstream gone").size(), 1u);
}

// The same response object is reused, so each step changes only what it sets. The 300 characters
// of the first body are cut to 240 plus the marker, the same rule as truncate_error_body.
TEST(CheckPasswordsStatus, WritesTheReasonPhraseAndTheCutBody) {
    http::Response response;
    response.status = 404;
    response.body = std::string(300, 'b');
    EXPECT_EQ(check_passwords_status(response).error().message,
              "Tavro Passwords request failed with HTTP 404 Not Found: " + std::string(240, 'b') + "...[truncated]");
    // 599 has no standard reason phrase, so the fixed placeholder stands where the phrase would
    // be.
    response.status = 599;
    response.body = "down";
    EXPECT_EQ(check_passwords_status(response).error().message,
              "Tavro Passwords request failed with HTTP 599 <unknown status code>: down");
    // The body is still "down" from the step before, which shows that the status alone decides
    // success.
    response.status = 204;
    EXPECT_TRUE(check_passwords_status(response));
}

struct Base64Case {
    std::string_view label;
    std::string_view text;
    std::string_view error;
};

class DecodeB64Test : public testing::TestWithParam<Base64Case> {};

// The second argument of decode_b64 appears only in the failure text, where it tells the reader
// which field was bad. Messages are compared in full, including the final full stop that some
// reasons have.
TEST_P(DecodeB64Test, NamesTheLabelAndTheReason) {
    auto const& c = GetParam();
    auto decoded = decode_b64(c.text, "wrapped_vault_key");
    if (c.error.empty()) {
        EXPECT_TRUE(decoded) << decoded.error().message;
        return;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.error);
}

// Symbols are reported by their byte value and zero-based offset: 82 is R, 32 the space, 45 the
// hyphen. In "YR==" the second symbol has value 17, binary 010001, and only its top two bits
// belong to the single decoded byte; the low four must be zero, so R is refused where Q, value 16,
// is accepted. Five symbols can't be a whole encoding, because one symbol left over after a group
// of four holds only six bits.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DecodeB64Test,
    testing::Values(Base64Case{"canonical", "YWJj", ""}, Base64Case{"padded", "YQ==", ""},
                    Base64Case{"padding_missing", "YQ", "Invalid wrapped_vault_key: Invalid padding"},
                    Base64Case{"length", "YWJjZ", "Invalid wrapped_vault_key: Invalid input length: 5"},
                    Base64Case{"last_symbol", "YR==", "Invalid wrapped_vault_key: Invalid last symbol 82, offset 1."},
                    Base64Case{"white_space", "Y Q==", "Invalid wrapped_vault_key: Invalid symbol 32, offset 1."},
                    Base64Case{"url_alphabet", "-_-_", "Invalid wrapped_vault_key: Invalid symbol 45, offset 0."}),
    [](auto const& info) { return std::string(info.param.label); });

// The kind selects the record type in read_record, and the text is the JSON handed to that type's
// reader.
struct RecordCase {
    std::string_view label;
    std::string_view kind;
    std::string_view text;
    std::string_view error;  // empty: reads
};

// Brings the readers of different record types to one result type so that a single test body can
// serve all rows. The value read is dropped; only success or the error is kept.
Result<void> read_record(std::string_view kind, json const& value) {
    // The generic lambda is instantiated once per record type, because each read_value call
    // returns a different Result.
    auto check = [](auto read) -> Result<void> {
        if (!read) return fail(read.error());
        return {};
    };
    if (kind == "vault") return check(read_value<VaultRecord>(value));
    if (kind == "sync") return check(read_value<SyncResponse>(value));
    if (kind == "identity") return check(read_value<IdentityRecord>(value));
    if (kind == "item") return check(read_value<ItemRecord>(value));
    // Any kind not matched above ends here, which is how the "setup" rows arrive. A new record
    // type needs its own line before this one, or its rows would be read as AccountSetupResponse.
    return check(read_value<AccountSetupResponse>(value));
}

class RecordEdgeTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordEdgeTest, ReadsOrNamesTheFault) {
    auto const& c = GetParam();
    // json::parse throws on malformed text, so each row must be valid JSON; the faults under test
    // come from the record reader and not from the parser.
    auto read = read_record(c.kind, json::parse(c.text));
    if (c.error.empty()) {
        EXPECT_TRUE(read) << read.error().message;
        return;
    }
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, StartsWith(std::string(c.error)));
}

// 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so the version is refused
// and not wrapped to 0. Unknown members such as extra are ignored, and memberships may be null
// while vaults must be present. UUIDs are read in upper case, in braces and as 32 digits without
// hyphens. An array is refused at the top level and also for a record nested in a list.
INSTANTIATE_TEST_SUITE_P(
    Edges, RecordEdgeTest,
    testing::Values(
        RecordCase{"vault_optionals_absent", "vault",
                   R"({"vault_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f","vault_key_version":1,"extra":true})", ""},
        RecordCase{"vault_without_version", "vault", R"({"vault_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f"})",
                   "missing field `vault_key_version`"},
        RecordCase{"vault_version_too_wide", "vault",
                   R"({"vault_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f","vault_key_version":4294967296})",
                   "invalid value"},
        RecordCase{"vault_as_string", "vault", R"("x")", R"(invalid type: string "x", expected struct VaultRecord)"},
        // The records are objects: their members by position are no form the service has.
        RecordCase{"vault_as_array", "vault", R"(["0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f",null,null,null,1])",
                   "invalid type: sequence, expected struct VaultRecord"},
        RecordCase{"sync_as_array", "sync", R"([[]])", "invalid type: sequence, expected struct SyncResponse"},
        RecordCase{"sync_vault_as_array", "sync",
                   R"({"vaults":[["0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f",null,null,null,1]]})",
                   "invalid type: sequence, expected struct VaultRecord"},
        RecordCase{"setup_as_array", "setup", R"(["0f8e6d4c1b2a4c3d9e8f7a6b5c4d3e2f"])",
                   "invalid type: sequence, expected struct AccountSetupResponse"},
        RecordCase{"sync_memberships_null", "sync", R"({"vaults":[],"memberships":null})", ""},
        RecordCase{"sync_without_vaults", "sync", R"({"memberships":[]})", "missing field `vaults`"},
        RecordCase{
            "identity_upper_case", "identity",
            R"({"identity_id":"0F8E6D4C-1B2A-4C3D-9E8F-7A6B5C4D3E2F","kem_public_key":"","signing_public_key":""})",
            ""},
        RecordCase{
            "identity_braced", "identity",
            R"({"identity_id":"{0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f}","kem_public_key":"","signing_public_key":""})",
            ""},
        RecordCase{"identity_not_a_uuid", "identity",
                   R"({"identity_id":"me","kem_public_key":"","signing_public_key":""})", "UUID parsing failed"},
        RecordCase{
            "item_without_content_key", "item",
            R"({"item_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f","vault_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f",
                       "title_ciphertext":"","metadata_ciphertext":"","updated_at":"t","content_ciphertext":""})",
            "missing field `content_key_wrap`"},
        RecordCase{"setup_reply", "setup", R"({"personal_vault_id":"0f8e6d4c1b2a4c3d9e8f7a6b5c4d3e2f"})", ""}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(ItemListMetadata, DefaultsMissingMembersAndRefusesRepeatedOnes) {
    // Spaces around the object are allowed, and an empty object yields a usable record: the kind
    // secure_note with all three flags false.
    auto defaults = read_item_list_metadata(" {} ");
    ASSERT_TRUE(defaults) << defaults.error().message;
    EXPECT_EQ(defaults->item_kind, "secure_note");
    EXPECT_FALSE(defaults->favorite || defaults->reprompt || defaults->sensitive);
    // The reader takes the text and not a parsed json value, because a parsed object keeps one
    // value per key and the repetition would be lost before it could be refused.
    auto repeated = read_item_list_metadata(R"({"favorite":true,"favorite":false})");
    ASSERT_FALSE(repeated);
    EXPECT_THAT(repeated.error().message, StartsWith("duplicate field `favorite`"));
    // Text after the closing brace is a failure, even though the object before it is complete.
    EXPECT_FALSE(read_item_list_metadata(R"({"item_kind":"login"} x)"));
    auto positional = read_item_list_metadata(R"(["login",true,false,false])");
    ASSERT_FALSE(positional);
    // The prefix ends in "at " because a position follows it, which this test leaves open.
    EXPECT_THAT(positional.error().message, StartsWith("invalid type: sequence, expected struct ItemListMetadata at "));
    // The unknown member is skipped, unlike a repeated known one, which fails.
    auto known = read_item_list_metadata(R"({"item_kind":"login","reprompt":true,"other":1})");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->item_kind, "login");
    EXPECT_TRUE(known->reprompt);
}

// Whole strings are compared, so a renamed, added or reordered member fails the test. The order
// comes from json, which sorts object keys, and not from the order of the struct's fields.
TEST(RequestBodies, AreCompactWithSortedKeys) {
    auto const id = *parse_uuid("0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f");
    // An absent description leaves its member out altogether. The access_level and owner_kind
    // members are supplied by the function, as the request has no values for them here.
    EXPECT_EQ(create_vault_request_value({.vault_id = id,
                                          .name_ciphertext = "TkM=",
                                          .description_ciphertext = std::nullopt,
                                          .initial_wrapped_vault_key = "V0s=",
                                          .granted_signature = "U0c="})
                  .dump(),
              R"({"access_level":"admin","granted_signature":"U0c=","initial_wrapped_vault_key":"V0s=",)"
              R"("name_ciphertext":"TkM=","owner_kind":"user","vault_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f"})");
    // The caller gives only the time, the nonce and the signature; the display name and the key
    // provenance are constants of the body.
    EXPECT_EQ(ensure_request_value({.issued_at = 1700000000, .nonce = "n", .signature = "c2ln"}).dump(),
              R"({"display_name":"Tavro Desktop","issued_at":1700000000,"key_provenance":{"client":"tavro-desktop",)"
              R"("context":"tavro-desktop","kind":"hosted_mcp"},"nonce":"n","signature":"c2ln"})");
    EXPECT_EQ(
        membership_grant_request_value(
            {.identity_id = id, .wrapped_vault_key = "V0s=", .access_level = "write", .granted_signature = "U0c="})
            .dump(),
        R"({"access_level":"write","granted_signature":"U0c=","identity_id":"0f8e6d4c-1b2a-4c3d-9e8f-7a6b5c4d3e2f",)"
        R"("wrapped_vault_key":"V0s="})");
    AccountSetupRequest request;
    // This is a plain TEST without the PasswordsTest fixture, so the cheap Argon2 setting is not
    // in force and the real defaults apply. The 65536 KiB expected below are 64 MiB; the check
    // relies on the fixture switching its setting off again when it is destroyed.
    request.kdf_params = default_kdf_params().value();
    request.recovery_kdf_params = default_kdf_params().value();
    request.personal_vault_id = id;
    std::string const setup = account_setup_request_value(request).dump();
    // In the setup body an absent description is written as null, while create_vault_request_value
    // omits it. The strings that were not set go out as empty strings.
    EXPECT_THAT(setup,
                HasSubstr(R"("personal_vault_description_ciphertext":null,"personal_vault_granted_signature":"")"));
    EXPECT_THAT(setup, StartsWith(R"({"account_kem_private_wrap":"","account_key_wrap":"")"));
    // The nested parameters are sorted too.
    EXPECT_THAT(setup, HasSubstr(R"("kdf_params":{"algorithm":"argon2id","memory_kib":65536,"output_len":32,)"));
}

// ---- The bearer sequence on the stand-in ----

class BearerSequenceTest : public PasswordsTest {
protected:
    // The base SetUp has to run first: it adds "alice" and signs in profile A, with the refresh
    // token that the vendor session below also carries, so a refresh from that profile finds a
    // session to renew.
    void SetUp() override {
        PasswordsTest::SetUp();
        vendor->set_session(
            {.access_token = "vendor-access-0", .refresh_token = "refresh-a", .session_id = std::nullopt});
        passwords().bind_session("alice");
        // The identity read answers from a script: no vault account is needed for the sequence.
        passwords().bind_token("vendor-access-0", "alice");
    }
    // Makes a new client per call and sends one GET to /sync for profile A. The result is returned
    // without unwrapping, so that a test can inspect the failure as well.
    Result<json> read_identity() {
        auto client = test::must(new_passwords_client(app.handle()));
        auto read = run(get_data<json>(app.handle(), *client, std::string(testing_support::kProfileA), "/sync"));
        return read;
    }
    // Refused requests count as well, so a 401 followed by a retry makes two.
    std::size_t sends() const { return vendor->count("GET", PasswordsStandIn::path_of("/sync")); }
    std::size_t refreshes() const { return vendor->count("POST", "/auth/refresh"); }
};

TEST_F(BearerSequenceTest, AnAcceptedTokenSendsOnceWithoutARefresh) {
    vendor->script("GET", PasswordsStandIn::path_of("/sync"), Reply::json(200, R"({"data":{"data":{"vaults":[]}}})"));
    test::LogCapture logs;
    auto read = read_identity();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(sends(), 1u);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_TRUE(logs.lines_containing("attempting refresh").empty());
    auto const sent = vendor->requests("GET", PasswordsStandIn::path_of("/sync")).front();
    // The token sent is the one stored when the fixture signed profile A in, not the vendor
    // session's access token.
    EXPECT_EQ(sent.bearer(), std::string(testing_support::kTokenA));
    EXPECT_FALSE(sent.header("Content-Type"));
}

// The sequence is send, 401, refresh, send, 401, end. The retry happens once only, so a service
// that keeps refusing can't cause a loop, and the caller gets the second answer's status and body.
TEST_F(BearerSequenceTest, TwoRefusalsEndWithTheSecond401) {
    passwords().fail_next_with_401(2);
    auto read = read_identity();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message,
              R"(Tavro Passwords request failed with HTTP 401 Unauthorized: {"error":"unauthorized"})");
    EXPECT_EQ(sends(), 2u);
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(BearerSequenceTest, AMissingTokenRefreshesFirstAndOnceMoreAfterA401) {
    // Removes only the stored access token; the refresh token stays, and the refresh that comes
    // before the first send depends on it.
    test::must(credential_store::remove(
        app.handle(),
        test::must(CredentialDescriptor::profile(testing_support::kProfileA, ProfileCredentialKind::AccessToken))));
    // Scripted replies are used up in the order they were added: the first send gets the 401 and
    // the second the data.
    vendor->script("GET", PasswordsStandIn::path_of("/sync"), Reply::json(401, "{}"));
    vendor->script("GET", PasswordsStandIn::path_of("/sync"), Reply::json(200, R"({"status":200,"body":{"data":1}})"));
    test::LogCapture logs;
    auto read = read_identity();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, 1);
    EXPECT_EQ(sends(), 2u);
    // One refresh replaces the missing token and one follows the 401. The early refresh does not
    // use up the one allowed after a refusal.
    EXPECT_EQ(refreshes(), 2u);
    EXPECT_EQ(logs.lines_containing("[auth] Profile access token missing; attempting refresh").size(), 1u);
    EXPECT_EQ(logs.lines_containing("[auth] Profile request returned 401; attempting refresh").size(), 1u);
}

// The 401 starts a refresh, which itself fails, so there is no new token to retry with: one send
// in total, and the error is the refresh's and not the 401's.
TEST_F(BearerSequenceTest, ARefreshFailureEndsTheRequestWithItsText) {
    passwords().fail_next_with_401(1);
    vendor->script("POST", "/auth/refresh", Reply::json(500, "{}"));
    auto read = read_identity();
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, StartsWith("Token refresh failed: HTTP 500"));
    EXPECT_EQ(sends(), 1u);
}

TEST_F(BearerSequenceTest, NoActiveProfileSendsNothing) {
    auto file = test::must(app.handle().stores().open("settings.json"));
    // The fixture made profile A active, so the setting is overwritten with null and saved. The
    // lookup is then called directly, before a client or a request exists.
    file->set("activeProfileId", nullptr);
    test::must(file->save());
    auto profile = run(passwords_request_profile_id(app.handle()));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message, "No active account profile");
}

// ---- The master-password rule, from the table the page's tests read too ----

json password_cases() {
    // The path starts from the source checkout, so the test does not depend on the working
    // directory. If the file can't be opened the text stays empty and json::parse throws, which
    // fails the test.
    std::ifstream in(source_checkout_dir() / "tests" / "vault" / "master_password_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

TEST(MasterPasswordRule, FollowsTheSharedTable) {
    auto const table = password_cases();
    // Without this check an empty table would pass, as the loop below would have nothing to
    // compare.
    ASSERT_FALSE(table["cases"].empty());
    for (auto const& c : table["cases"]) {
        SCOPED_TRACE(c["label"].get<std::string>());
        std::string const password = c["password"];
        auto const& backend = c["backend"];
        // The bits are compared only for rows that give them, and independently of whether the
        // password is accepted, so a refused password can have its estimate checked too.
        if (backend.contains("bits"))
            EXPECT_EQ(estimate_master_password_bits(password), backend["bits"].get<unsigned>());
        auto checked = validate_master_password(password);
        if (backend.contains("error")) {
            // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace
            // label names the row where it stopped.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, backend["error"].get<std::string>());
        } else {
            EXPECT_TRUE(checked) << checked.error().message;
        }
    }
}

// The byte 0xFF occurs in no valid UTF-8 text. The case can't be a row of the shared table, since
// json::parse refuses a string that holds such a byte.
TEST(MasterPasswordRule, RefusesInvalidUtf8First) {
    EXPECT_EQ(validate_master_password("abc\xff").error().message, "Master password must be valid UTF-8");
}

}  // namespace
}  // namespace tavro::vault
