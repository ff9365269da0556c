// The notes service client: its readers and the note content as tables, then creating notes and
// changing titles against the vendor stand-in, with the waits recorded instead of slept.
#include "meetings/notes_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "erasure/erasure_test_support.hpp"
#include "meetings/recorded_waits.hpp"

namespace tavro::meetings {
namespace {

using nlohmann::json;
using support::Reply;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// The raw JSON texts below spell this id out again, so a change here must be made there as well.
constexpr char kNote[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

TEST(NotesReaders, UuidTest) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    // Accepted is the plain form of 8-4-4-4-12 hex digits in either case. The refused rows each
    // break one point: braces, a dash moved by one place with the length still 36, a digit too
    // many, the letter g, a trailing dash, a missing last group, and texts that are far too short
    // or empty.
    for (auto const& [text, accepted] : std::initializer_list<Case>{
             {"0f0e0d0c-0b0a-4908-8706-050403020100", true},
             {"ABCDEF01-abcd-0000-FFFF-0123456789aB", true},
             {"{0f0e0d0c-0b0a-4908-8706-050403020100}", false},
             {"0f0e0d0c0-b0a-4908-8706-050403020100", false},
             {"0f0e0d0c-0b0a-4908-8706-0504030201000", false},
             {"0f0e0d0c-0b0a-4908-8706-05040302010g", false},
             {"0f0e0d0c-0b0a-4908-8706-050403020100-", false},
             {"0f0e0d0c-0b0a-4908-8706", false},
             {"abc", false},
             {"", false},
         }) {
        EXPECT_EQ(is_note_uuid(text), accepted) << text;
    }
}

TEST(NotesReaders, EnvelopeStatus) {
    struct Case {
        char const* reply;
        std::optional<std::uint16_t> status;
    };
    // A status counts only when a "body" stands beside it, either at the top or inside "data";
    // without one the reply is no envelope. Unlike in the models completion, digits as text are
    // accepted, with at most one leading plus. The value must fit 16 bits: 65535 passes, while
    // 65536, -1 and 500.5 give nothing.
    for (auto const& [reply, status] : std::initializer_list<Case>{
             {R"({"status":502,"body":"x"})", 502},
             {R"({"data":{"status":"502","body":"x"}})", 502},
             {R"({"data":{"status":"+404","body":{}}})", 404},
             {R"({"status":"65535","body":1})", 65535},
             {R"({"status":65536,"body":1})", std::nullopt},
             {R"({"status":"65536","body":1})", std::nullopt},
             {R"({"status":-1,"body":1})", std::nullopt},
             {R"({"status":500.5,"body":1})", std::nullopt},
             {R"({"status":"5 0","body":1})", std::nullopt},
             {R"({"status":"","body":1})", std::nullopt},
             {R"({"status":"++5","body":1})", std::nullopt},
             {R"({"status":502})", std::nullopt},
             {R"({"data":{"status":502}})", std::nullopt},
         }) {
        EXPECT_EQ(publisher_status(json::parse(reply)), status) << reply;
    }
}

TEST(NotesReaders, NoteIdSearch) {
    struct Case {
        char const* reply;
        std::optional<std::string> id;
    };
    std::string const a = kNote;
    std::string const b = "1f0e0d0c-0b0a-4908-8706-050403020100";
    // The search goes on past an "id" that is no UUID, so "abc" at two depths ends with nothing
    // found. With two candidates side by side the later one wins: under keys "a" and "b" it is the
    // one in "b", and in an array it is the last. A string that does not parse as JSON is skipped
    // without an error.
    for (
        auto const& [reply, id] : std::initializer_list<Case>{
            {R"({"data":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100"}})", a},
            // the object's own id before any nested one
            {R"({"id":"1f0e0d0c-0b0a-4908-8706-050403020100","x":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100"}})", b},
            // a non-UUID id is passed over, its value searched too
            {R"({"id":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100"}})", a},
            {R"({"id":"abc","z":[{"id":"abc"}]})", std::nullopt},
            // the greatest key first, the last element first
            {R"({"a":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100"},"b":{"id":"1f0e0d0c-0b0a-4908-8706-050403020100"}})",
             b},
            {R"([{"id":"0f0e0d0c-0b0a-4908-8706-050403020100"},{"id":"1f0e0d0c-0b0a-4908-8706-050403020100"}])", b},
            // a document inside a string; white space before it stops the look inside
            {R"({"status":201,"body":"{\"id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\"}"})", a},
            {R"({"body":" {\"id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\"}"})", std::nullopt},
            {R"({"body":"{not json"})", std::nullopt},
        }) {
        EXPECT_EQ(extract_note_id(json::parse(reply)), id) << reply;
    }
}

TEST(NotesReaders, PublishAndUpdateReplies) {
    EXPECT_EQ(parse_publish_response_body(R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"), kNote);
    // An empty reply to a publish is an error, because the note id has to come from it. Only the
    // start of the text is compared, as the rest is the parser's own wording.
    auto const empty = parse_publish_response_body("");
    ASSERT_FALSE(empty);
    EXPECT_THAT(empty.error().text, ::testing::StartsWith("tavro-notes response was not JSON: "));
    auto const missing = parse_publish_response_body(R"({"id":"abc"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().into_message(), "tavro-notes response missing note id");
    // The outer reply may look fine and still carry a failure. A 503 inside the envelope gives the
    // kind `Server`, and its body object is written back as JSON text into the message.
    auto const upstream = parse_publish_response_body(R"({"data":{"status":"503","body":{"error":"cold"}}})");
    ASSERT_FALSE(upstream);
    EXPECT_EQ(upstream.error().kind, PublishError::Kind::Server);
    EXPECT_EQ(upstream.error().into_message(), R"(tavro-notes publish returned 503: {"error":"cold"})");

    // A title update needs nothing from its reply, so a blank or unreadable body is no failure.
    // Only an enveloped error status gives a result, the pair of body text and status: 399 gives
    // none, 404 does.
    EXPECT_EQ(parse_update_response_body("  \n"), std::nullopt);
    EXPECT_EQ(parse_update_response_body("not json"), std::nullopt);
    EXPECT_EQ(parse_update_response_body(R"({"status":399,"body":"x"})"), std::nullopt);
    EXPECT_EQ(parse_update_response_body(R"( {"status":404,"body":"gone"} )"),
              std::pair(std::string("gone"), std::uint16_t{404}));
}

// Outer white space is trimmed from the notes, each item and the transcript. The "_None
// captured._" line depends on the list itself being empty. A list of blank items loses them all
// but gets no such line, so nothing follows the heading.
TEST(NotesReaders, NoteContent) {
    EXPECT_EQ(build_publish_content(" A ", {"B", " C\n"}, "\tT "),
              "## Notes\n\nA\n\n## Action items\n\n- B\n- C\n\n## Transcript\n\nT\n");
    EXPECT_EQ(build_publish_content("", {}, "T"),
              "## Notes\n\n\n\n## Action items\n\n_None captured._\n\n## Transcript\n\nT\n");
    EXPECT_EQ(build_publish_content("A", {" ", ""}, "T"), "## Notes\n\nA\n\n## Action items\n\n\n## Transcript\n\nT\n");
}

class NotesClient : public erasure::test::ErasureTest {
protected:
    // Each call makes new options that point to the same `timers`, so a test sees the waits of all
    // its calls in one list.
    NotesClientOptions options() { return {.api_base = vendor->origin(), .timers = &timers}; }
    PublishResult<std::string> publish(std::string title = "Weekly") {
        return app->run(publish_meeting_notes(app->app(), ana.id, std::move(title), "content", options()));
    }
    // Success carries no value; only the error side is of interest.
    PublishResult<std::monostate> retitle(std::string note_id, std::string title) {
        return app->run(update_meeting_note_title(app->app(), ana.id, std::move(note_id), std::move(title), options()));
    }
    std::size_t posts() { return vendor->count("POST", support::VendorStandIn::kNotesPath); }
    std::string note_path(std::string const& id) { return std::string(support::VendorStandIn::kNotesPath) + "/" + id; }

    ::tavro::test::RecordedWaits timers;
};

TEST_F(NotesClient, ThreeServerErrorsGiveTheLastOneAfterTwoWaits) {
    ::tavro::test::LogCapture logs;
    // Scripted replies are used in order, one for each POST. The different bodies show which
    // attempt the final error comes from.
    for (auto const* body : {"cold 1", "cold 2", "cold 3"})
        vendor->script("POST", std::string(support::VendorStandIn::kNotesPath), Reply::text(503, body));
    auto const outcome = publish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, PublishError::Kind::Server);
    EXPECT_EQ(outcome.error().into_message(), "tavro-notes publish returned 503: cold 3");
    // Three requests and two waits: after the last attempt the client gives up without waiting
    // again.
    EXPECT_EQ(posts(), 3U);
    EXPECT_THAT(timers.waits(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(4)));
    EXPECT_THAT(logs.lines_containing("tavro-notes request retryable status=503 (attempt 1/3); retrying in 2s"),
                SizeIs(1));
    EXPECT_THAT(logs.lines_containing("tavro-notes request retryable status=503 (attempt 2/3); retrying in 4s"),
                SizeIs(1));
}

TEST_F(NotesClient, RetriesUntilANoteIdThenSendsTheSameBody) {
    // Two kinds of failure are retried here: a plain HTTP 503, and an HTTP 200 whose envelope
    // holds the text "502". The third reply hides the id in a JSON document inside a string, so it
    // is found only if the search looks into strings.
    vendor->script("POST", std::string(support::VendorStandIn::kNotesPath), Reply::text(503, "cold"));
    vendor->script("POST", std::string(support::VendorStandIn::kNotesPath),
                   Reply::json(200, R"({"data":{"status":"502","body":"relay cold"}})"));
    vendor->script(
        "POST", std::string(support::VendorStandIn::kNotesPath),
        Reply::json(201, R"({"data":{"status":201,"body":"{\"id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\"}"}})"));
    auto const outcome = publish("  Weekly ");
    ASSERT_TRUE(outcome) << outcome.error().into_message();
    EXPECT_EQ(*outcome, kNote);
    auto const sent = vendor->requests("POST", support::VendorStandIn::kNotesPath);
    ASSERT_THAT(sent, SizeIs(3));
    // Each attempt must send the full body again, with the spaces of the title kept, and the same
    // token.
    for (auto const& request : sent) {
        EXPECT_EQ(request.body, R"({"content":"content","format":"markdown","title":"  Weekly "})");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.bearer(), "tok");
    }
}

TEST_F(NotesClient, OtherStatusesAndAMissingIdAreNotRetried) {
    // A 404 from the service itself is final and gets the kind `Message`, not `Server`. Its text
    // also has the reason phrase, which an enveloped status lacks.
    vendor->script("POST", std::string(support::VendorStandIn::kNotesPath), Reply::text(404, "no such publisher"));
    auto const missing = publish();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PublishError::Kind::Message);
    EXPECT_EQ(missing.error().into_message(), "tavro-notes publish returned 404 Not Found: no such publisher");
    // The id is there but is no UUID, so it counts as missing. Trying again could create a second
    // note, and the count of two posts shows one request for each publish.
    vendor->script("POST", std::string(support::VendorStandIn::kNotesPath),
                   Reply::json(200, R"({"data":{"id":"abc"}})"));
    auto const no_id = publish();
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().into_message(), "tavro-notes response missing note id");
    EXPECT_EQ(posts(), 2U);
    EXPECT_TRUE(timers.waits().empty());
}

TEST_F(NotesClient, A401IsRefreshedOnceAndSentAgain) {
    vendor->script("POST", std::string(support::VendorStandIn::kNotesPath), Reply::json(401, R"({"error":"expired"})"));
    auto const outcome = publish();
    ASSERT_TRUE(outcome) << outcome.error().into_message();
    EXPECT_TRUE(is_note_uuid(*outcome));
    EXPECT_EQ(posts(), 2U);
}

TEST_F(NotesClient, ASignedOutProfileSendsNothing) {
    tavro::test::must(credential_store::delete_profile_credentials(app->app(), ana.id));
    auto const outcome = publish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, PublishError::Kind::NotAuthenticated);
    // `kNote` is a valid UUID, so the refusal here comes from the missing credentials and not from
    // the id check.
    auto const retitled = retitle(kNote, "x");
    ASSERT_FALSE(retitled);
    EXPECT_EQ(retitled.error().kind, PublishError::Kind::NotAuthenticated);
    EXPECT_EQ(posts(), 0U);
    EXPECT_EQ(vendor->count("PATCH", note_path(kNote)), 0U);
}

TEST_F(NotesClient, TitleUpdates) {
    auto const created = publish();
    ASSERT_TRUE(created);
    auto const path = note_path(*created);
    // An empty title is sent as it is and not treated as nothing to do.
    EXPECT_TRUE(retitle(*created, ""));
    auto const sent = vendor->requests("PATCH", path);
    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0].body, R"({"title":""})");

    // The id check comes before any request, so this call adds nothing to the count at the end.
    auto const refused = retitle("abc", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().into_message(), "refusing to PATCH tavro-notes with non-uuid note id: abc");

    // An enveloped 404 inside an HTTP 200 is a failure, but not one to retry. The single wait
    // checked further down belongs to the 503.
    vendor->script("PATCH", path, Reply::json(200, R"({"data":{"status":404,"body":"gone upstream"}})"));
    auto const upstream = retitle(*created, "x");
    ASSERT_FALSE(upstream);
    EXPECT_EQ(upstream.error().into_message(), "tavro-notes publish returned 404: gone upstream");

    vendor->script("PATCH", path, Reply::json(200, R"({"data":{"status":503,"body":"cold"}})"));
    // After the enveloped 503 the second attempt gets an empty body, which counts as success for a
    // title update.
    vendor->script("PATCH", path, Reply::text(200, ""));
    EXPECT_TRUE(retitle(*created, "x"));
    EXPECT_THAT(timers.waits(), ElementsAre(std::chrono::seconds(2)));

    auto const unknown = retitle(kNote, "x");
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().into_message(),
                ::testing::StartsWith("tavro-notes title update returned 404 Not Found: "));
    // The four are one for the empty title, one for the enveloped 404 and two for the 503 with its
    // retry.
    EXPECT_EQ(vendor->requests("PATCH", path).size(), 4U) << "the refused id and the unknown note add none here";
}

}  // namespace
}  // namespace tavro::meetings
