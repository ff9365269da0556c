// The run records' JSON forms as written and as read, and the parse functions of stored texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "runs/run_records.hpp"
#include "runs/run_store.hpp"

namespace tavro::runs {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// One reading case: a text, then either the error the reader must give or "" for success.
struct ReadCase {
    // Becomes part of the test name through case_name, so it must be unique within its suite and
    // use just letters, digits and underscores.
    std::string_view label;
    // A view that doesn't own its text: literals are fine, but a text built at run time needs an
    // owner that outlives the case, as in FindingCase.
    std::string_view text;
    std::string_view error;  // the start of the message; "" when the text reads
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for a
// parameter.
void PrintTo(ReadCase const& c, std::ostream* out) { *out << c.label; }
std::string case_name(testing::TestParamInfo<ReadCase> const& info) { return std::string(info.param.label); }

// Shared body of the reading suites; T picks the record, list or enumeration to read. An ASSERT in
// here leaves this helper and not the calling test, so callers should have nothing after it that
// relies on success.
template <class T>
void expect_read(ReadCase const& c) {
    auto const read = read_text<T>(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(read) << read.error().message;
    } else {
        ASSERT_FALSE(read);
        // Compares just the start, so whatever the reader adds after the expected text doesn't
        // matter.
        EXPECT_THAT(read.error().message, StartsWith(std::string(c.error)));
    }
}

// Holds the nine required keys and none of the four optional ones.
constexpr std::string_view kSpend =
    R"({"id":"s1","run_id":"r1","task_id":"t1","attempt_id":"a1","amount_micros":5,"asset_symbol":"USD",)"
    R"("kind":"charged","source":"model","created_at":7})";

class SpendReadTest : public testing::TestWithParam<ReadCase> {};
TEST_P(SpendReadTest, Reads) { expect_read<RunSpend>(GetParam()); }
// These cases also fix which error wins. A bad value or a repeated key is reported as soon as it
// is met: "fraction" also lacks asset_symbol, yet the type error comes back. Missing fields are
// looked for afterwards in field order, so a text with just amount_micros names `id`. An unknown
// key such as runId is skipped, which then shows as a missing run_id. 9223372036854775808 is 2^63,
// one more than an i64 can hold. The array form is refused even with all thirteen values in order.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpendReadTest,
    testing::Values(
        ReadCase{"required_only", kSpend, ""},
        ReadCase{"optionals_null",
                 R"({"id":"s1","run_id":"r1","task_id":"t1","attempt_id":"a1","amount_micros":5,"usd_micros":null,)"
                 R"("asset_symbol":"USD","kind":"charged","source":"model","payment_source":null,"created_at":7})",
                 ""},
        ReadCase{"no_asset",
                 R"({"id":"s1","run_id":"r1","task_id":"t1","attempt_id":"a1","amount_micros":5,"kind":"c",)"
                 R"("source":"m","created_at":7})",
                 "missing field `asset_symbol`"},
        ReadCase{"camel_case_run_ignored",
                 R"({"id":"s1","runId":"r1","task_id":"t1","attempt_id":"a1","amount_micros":5,"asset_symbol":"U",)"
                 R"("kind":"c","source":"m","created_at":7})",
                 "missing field `run_id`"},
        ReadCase{"first_missing_in_order", R"({"amount_micros":5})", "missing field `id`"},
        ReadCase{"fraction", R"({"id":"s1","run_id":"r1","task_id":"t1","attempt_id":"a1","amount_micros":1.5})",
                 "invalid type: floating point `1.5`, expected i64"},
        ReadCase{"beyond_i64",
                 R"({"id":"s1","run_id":"r1","task_id":"t1","attempt_id":"a1","amount_micros":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"text_amount", R"({"id":"s1","run_id":"r1","task_id":"t1","attempt_id":"a1","amount_micros":"5"})",
                 "invalid type: string \"5\", expected i64"},
        ReadCase{"null_required", R"({"id":null})", "invalid type: null, expected a string"},
        ReadCase{"repeated_key", R"({"id":"s1","id":"s2"})", "duplicate field `id`"},
        ReadCase{"array_form", R"(["s1","r1","t1","a1",5,null,"USD","charged","model",null,null,null,7])",
                 "invalid type: sequence, expected struct RunSpend"}),
    case_name);

// The table above proves just that such a text reads; this test looks at the values, so that an
// absent number can't turn into 0 unnoticed.
TEST(RunSpendRead, LeavesTheFourOptionalFieldsAbsentWhenNotGiven) {
    auto const spend = read_text<RunSpend>(kSpend);
    ASSERT_TRUE(spend) << spend.error().message;
    EXPECT_EQ(spend->usd_micros, std::nullopt);
    EXPECT_EQ(spend->payment_source, std::nullopt);
    EXPECT_EQ(spend->input_tokens, std::nullopt);
    EXPECT_EQ(spend->output_tokens, std::nullopt);
    EXPECT_EQ(spend->amount_micros, 5);
}

// Written without blanks and with its keys in output order, because the round-trip test compares
// the written text with this one byte for byte. A change of layout or key order here breaks that
// test, though the reading cases would still pass. The negative created_at shows that times are
// signed.
constexpr std::string_view kFinding =
    R"({"id":"f1","run_id":"r1","task_id":null,"attempt_id":null,"claim":"","confidence":"verified",)"
    R"("evidence":[{"kind":"file_range","reference":"","excerpt":""}],"proposed_artifact":)"
    R"({"kind":"email","title":"Hi","content":null},"needs_approval":true,"status":"open","created_at":-5,)"
    R"("updated_at":3})";

// Returns kFinding without one key. nlohmann::json sorts its keys, so the result has another key
// order than kFinding; that is fine for reading but not for a byte comparison. Erasing a key that
// isn't there does nothing, so a misspelt key would give back the complete record.
std::string finding_without(std::string_view key) {
    auto json = nlohmann::json::parse(kFinding);
    json.erase(std::string(key));
    return json.dump();
}
// Returns kFinding with the value of one key replaced, or with the key added if it isn't there.
// The rest stays valid, so an error can be traced to the new value. It can't produce a repeated
// key, since the assignment overwrites.
std::string finding_with(std::string_view key, nlohmann::json value) {
    auto json = nlohmann::json::parse(kFinding);
    json[std::string(key)] = std::move(value);
    return json.dump();
}

// Like ReadCase, but owns its text: finding_without and finding_with return temporary strings, and
// a view of one would dangle by the time the test runs.
struct FindingCase {
    std::string_view label;
    std::string text;
    std::string_view error;
};
void PrintTo(FindingCase const& c, std::ostream* out) { *out << c.label; }

class FindingReadTest : public testing::TestWithParam<FindingCase> {};
// The temporary ReadCase views the parameter's own string, which outlives the call.
TEST_P(FindingReadTest, Reads) { expect_read<Finding>(ReadCase{GetParam().label, GetParam().text, GetParam().error}); }
// Null is accepted for an optional field, but for a required one it gives a type error and not
// "missing field". An enumeration reads from its text or from an object with that text as its
// single key and null as value; two keys are refused. Variant names are case-sensitive, so
// `Accepted` is unknown. Errors inside evidence or proposed_artifact come through with the same
// wording as at the top level. The repeated key is spelled out as raw text because a parsed json
// object can't hold it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindingReadTest,
    testing::Values(
        FindingCase{"whole", std::string(kFinding), ""},
        FindingCase{"no_optionals", finding_without("proposed_artifact"), ""},
        FindingCase{"no_confidence", finding_without("confidence"), "missing field `confidence`"},
        FindingCase{"no_evidence", finding_without("evidence"), "missing field `evidence`"},
        FindingCase{"no_needs_approval", finding_without("needs_approval"), "missing field `needs_approval`"},
        FindingCase{"no_updated_at", finding_without("updated_at"), "missing field `updated_at`"},
        FindingCase{"camel_case", R"({"id":"f1","runId":"r1","createdAt":1})", "missing field `run_id`"},
        FindingCase{"null_evidence", finding_with("evidence", nullptr), "invalid type: null, expected a sequence"},
        FindingCase{"null_claim", finding_with("claim", nullptr), "invalid type: null, expected a string"},
        FindingCase{"null_needs_approval", finding_with("needs_approval", nullptr),
                    "invalid type: null, expected a boolean"},
        FindingCase{"null_time", finding_with("created_at", nullptr), "invalid type: null, expected i64"},
        FindingCase{"fraction_time", finding_with("created_at", 1.5),
                    "invalid type: floating point `1.5`, expected i64"},
        FindingCase{"unknown_status", finding_with("status", "Accepted"),
                    "unknown variant `Accepted`, expected one of `open`, `accepted`, `rejected`, `superseded`"},
        FindingCase{"status_as_object", finding_with("status", {{"accepted", nullptr}}), ""},
        FindingCase{"status_object_two_keys", finding_with("status", {{"accepted", nullptr}, {"open", nullptr}}),
                    "invalid"},
        FindingCase{"unknown_confidence", finding_with("confidence", "sure"),
                    "unknown variant `sure`, expected one of `asserted`, `verified`, `refuted`"},
        FindingCase{"evidence_locator", finding_with("evidence", R"([{"kind":"url","locator":"x"}])"_json),
                    "missing field `reference`"},
        FindingCase{"evidence_kind", finding_with("evidence", R"([{"kind":"tweet","reference":"x"}])"_json),
                    "unknown variant `tweet`, expected one of `command_result`, `file_range`, `email`, `document`, "
                    "`url`, `log_excerpt`, `publisher_result`"},
        FindingCase{"artifact_kind", finding_with("proposed_artifact", R"({"kind":"memo","title":"x"})"_json),
                    "unknown variant `memo`, expected one of `diff`, `document`, `email`, `comment`"},
        FindingCase{"artifact_wrong_type", finding_with("proposed_artifact", "x"),
                    "invalid type: string \"x\", expected struct ProposedArtifact"},
        FindingCase{"evidence_array_form", finding_with("evidence", R"([["url","x",null]])"_json),
                    "invalid type: sequence, expected struct Evidence"},
        FindingCase{"repeated_in_evidence",
                    R"({"id":"f1","run_id":"r1","claim":"c","confidence":"verified","evidence":)"
                    R"([{"kind":"url","reference":"a","kind":"email"}]})",
                    "duplicate field `kind`"}),
    [](auto const& info) { return std::string(info.param.label); });

// Comparing with kFinding itself proves that nothing is dropped, reordered or reformatted. The
// second pass shows that the written text is readable by the same reader and that writing it again
// changes nothing.
TEST(FindingJson, WrittenReadAndWrittenAgainIsTheSameTextByteForByte) {
    auto const first = read_text<Finding>(kFinding);
    ASSERT_TRUE(first) << first.error().message;
    std::string const written = write_json(to_ordered_json(*first));
    EXPECT_EQ(written, kFinding);
    auto const second = read_text<Finding>(written);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(write_json(to_ordered_json(*second)), written);
}

// Covers both ways to be absent: proposed_artifact is missing from the text, while task_id and
// attempt_id are given as null. The output doesn't tell them apart.
TEST(FindingJson, AbsentOptionalsAreWrittenAsNull) {
    auto const finding = read_text<Finding>(finding_without("proposed_artifact"));
    ASSERT_TRUE(finding) << finding.error().message;
    auto const json = to_ordered_json(*finding);
    EXPECT_TRUE(json.at("proposed_artifact").is_null());
    EXPECT_TRUE(json.at("task_id").is_null());
    EXPECT_TRUE(json.at("attempt_id").is_null());
}

class GapReadTest : public testing::TestWithParam<ReadCase> {};
TEST_P(GapReadTest, Reads) { expect_read<CoverageGap>(GetParam()); }
// Unlike the kind of evidence or of an artifact, the kind of a gap is free text, so "whatever"
// reads. task_id and detail may be left out or null. In "camel_case" two keys are misnamed, but
// run_id comes first in field order and is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, GapReadTest,
    testing::Values(
        ReadCase{"minimal", R"({"id":"g","run_id":"r","kind":"whatever","subject":"s","created_at":1})", ""},
        ReadCase{"nulls",
                 R"({"id":"g","run_id":"r","task_id":null,"kind":"k","subject":"s","detail":null,)"
                 R"("created_at":1})",
                 ""},
        ReadCase{"text_time", R"({"id":"g","run_id":"r","kind":"k","subject":"s","created_at":"1"})",
                 "invalid type: string \"1\", expected i64"},
        ReadCase{"no_subject", R"({"id":"g","run_id":"r","kind":"k","created_at":1})", "missing field `subject`"},
        ReadCase{"camel_case", R"({"id":"g","runId":"r","kind":"k","subject":"s","createdAt":1})",
                 "missing field `run_id`"},
        ReadCase{"repeated", R"({"id":"g","id":"h"})", "duplicate field `id`"},
        ReadCase{"array_form", R"(["g","r",null,"k","s",null,1])",
                 "invalid type: sequence, expected struct CoverageGap"}),
    case_name);

class DeclarationReadTest : public testing::TestWithParam<ReadCase> {};
TEST_P(DeclarationReadTest, Reads) { expect_read<std::vector<CheckDeclaration>>(GetParam()); }
// The list reads as a whole or not at all: in "one_bad_element" the first declaration is valid,
// and the second still fails the result. An `approved` key in a declaration causes no error; the
// case checks no more than that. A single object isn't taken as a list of one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeclarationReadTest,
    testing::Values(
        ReadCase{"empty_list", "[]", ""},
        ReadCase{"approved_ignored", R"([{"name":"lint","command":"make","approved":true}])", ""},
        ReadCase{"only_name", R"([{"name":"lint"}])", "missing field `command`"},
        ReadCase{"one_bad_element", R"([{"name":"a","command":"b"},{"command":"c"}])", "missing field `name`"},
        ReadCase{"not_a_list", R"({"name":"a","command":"b"})", "invalid type: map, expected a sequence"},
        ReadCase{"array_form", R"([["lint","make"]])", "invalid type: sequence, expected struct CheckDeclaration"}),
    case_name);

class LeaseModeReadTest : public testing::TestWithParam<ReadCase> {};
TEST_P(LeaseModeReadTest, Reads) { expect_read<LeaseMode>(GetParam()); }
// An enumeration read on its own follows the same rules as one inside a record: the exact
// lower-case text, or an object with that one key and null.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaseModeReadTest,
    testing::Values(ReadCase{"text", R"("worktree")", ""}, ReadCase{"object", R"({"scratch":null})", ""},
                    ReadCase{"capital", R"("Worktree")",
                             "unknown variant `Worktree`, expected one of `shared_readonly`, `worktree`, `scratch`, "
                             "`external_read`, `external_write`"}),
    case_name);

// Sets just four fields, so the rest of the expected text pins the defaults of a new Run: two
// attempts, status running, both flags false. Changing a default in the record breaks this test.
TEST(RunJson, AnUnsettledRunWithoutBudgetOrRootWritesThoseKeysAsNull) {
    runs::Run run;
    run.id = "r1";
    run.objective = "o";
    run.created_at = 1;
    run.updated_at = 2;
    EXPECT_EQ(write_json(to_ordered_json(run)),
              R"({"id":"r1","objective":"o","root_path":null,"max_attempts":2,"budget_micros":null,)"
              R"("budget_exhausted":false,"status":"running","cancel_requested":false,"interrupted_at":null,)"
              R"("created_at":1,"updated_at":2,"completed_at":null})");
}

// Default-constructed records are enough, because absent optionals are written as null and so
// still show their key. Just names and order are checked here, not values. A field added to one of
// these records must be added to its list at the same position.
TEST(RunJson, RecordsWriteEveryKeyInDeclarationOrder) {
    // Joins the key names with single blanks. It takes an ordered_json because that type keeps
    // insertion order; a plain json parameter would sort the keys and hide a wrong order.
    auto keys = [](nlohmann::ordered_json const& json) {
        std::string out;
        for (auto const& [key, value] : json.items())
            out += (out.empty() ? "" : " ") + key;
        return out;
    };
    EXPECT_EQ(keys(to_ordered_json(Task{})), "id run_id title brief state blocked_reason created_at updated_at");
    EXPECT_EQ(keys(to_ordered_json(AgentAssignment{})),
              "id run_id agent_type model_id secondary_model_id permission_mode role_label created_at");
    EXPECT_EQ(keys(to_ordered_json(Attempt{})),
              "id task_id agent_assignment_id agent_session_id attempt_number outcome started_at ended_at");
    EXPECT_EQ(keys(to_ordered_json(RunSpend{})),
              "id run_id task_id attempt_id amount_micros usd_micros asset_symbol kind source payment_source "
              "input_tokens output_tokens created_at");
    EXPECT_EQ(keys(to_ordered_json(WorkspaceLease{})),
              "id run_id task_id mode root_path base_revision state created_at released_at");
    EXPECT_EQ(keys(to_ordered_json(CheckResult{})),
              "id check_id task_id attempt_id kind exit_code duration_ms output_tail pre_existing_failure created_at");
    EXPECT_EQ(keys(to_ordered_json(RunCheck{})), "id run_id name command approved created_at");
    EXPECT_EQ(keys(to_ordered_json(CoverageGap{})), "id run_id task_id kind subject detail created_at");
}

struct ParseCase {
    std::string_view label;
    // One signature for all parsers, though each returns its own enumeration; as_index supplies
    // the matching function.
    Result<int> (*parse)(std::string_view);
    std::string_view text;
    // Not looked at when an error is expected; those rows hold 0.
    int expected;            // the value's position in its enumeration
    std::string_view error;  // "" when it parses
};
void PrintTo(ParseCase const& c, std::ostream* out) { *out << c.label; }

// Takes the parser as a template argument, so each instantiation is a plain function whose address
// fits ParseCase::parse. A capturing lambda wouldn't convert to that pointer.
template <auto Parse>
Result<int> as_index(std::string_view text) {
    auto value = Parse(text);
    // Passes the parser's error on unchanged, so the test sees the original message.
    if (!value) return fail(std::move(value).error());
    return static_cast<int>(*value);
}

class StoredTextTest : public testing::TestWithParam<ParseCase> {};
// Compares the complete message, unlike expect_read, because the rejected text is echoed at its
// end and a stray blank there has to show.
TEST_P(StoredTextTest, Parses) {
    auto const& c = GetParam();
    auto const parsed = c.parse(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.error);
    }
}
// The expected numbers pin the order of the enumerators: `superseded` is 3 because it follows
// open, accepted and rejected, and `refuted` is 2 after asserted and verified. Inserting an
// enumerator before one of the tested ones breaks its row. The texts are matched exactly, with no
// trimming or change of case. For " done" the message has two blanks before the word, one of its
// own and one from the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredTextTest,
    testing::Values(ParseCase{"task_done", as_index<parse_task_state>, "done", 7, ""},
                    ParseCase{"task_capital", as_index<parse_task_state>, "Done", 0,
                              "Invalid parameter name: invalid task state: Done"},
                    ParseCase{"task_blank", as_index<parse_task_state>, " done", 0,
                              "Invalid parameter name: invalid task state:  done"},
                    ParseCase{"task_empty", as_index<parse_task_state>, "", 0,
                              "Invalid parameter name: invalid task state: "},
                    ParseCase{"run_interrupted", as_index<parse_run_status>, "interrupted", 1, ""},
                    ParseCase{"run_unknown", as_index<parse_run_status>, "paused", 0,
                              "Invalid parameter name: invalid run status: paused"},
                    ParseCase{"lease_external_write", as_index<parse_lease_mode>, "external_write", 4, ""},
                    ParseCase{"lease_unknown", as_index<parse_lease_mode>, "Worktree", 0,
                              "Invalid parameter name: invalid lease mode: Worktree"},
                    ParseCase{"event_last", as_index<parse_event_type>, "finding_status_changed", 22, ""},
                    ParseCase{"event_trailing_blank", as_index<parse_event_type>, "run_created ", 0,
                              "Invalid parameter name: invalid run event type: run_created "},
                    ParseCase{"finding_status", as_index<parse_finding_status>, "superseded", 3, ""},
                    ParseCase{"finding_status_unknown", as_index<parse_finding_status>, "closed", 0,
                              "Invalid parameter name: invalid finding status: closed"},
                    ParseCase{"confidence", as_index<parse_finding_confidence>, "refuted", 2, ""},
                    ParseCase{"confidence_unknown", as_index<parse_finding_confidence>, "Verified", 0,
                              "Invalid parameter name: invalid finding confidence: Verified"}),
    [](auto const& info) { return std::string(info.param.label); });

struct ColumnCase {
    std::string_view label;
    std::string_view text;
    // Holds just the part after the common "Conversion error" prefix, which the test puts in
    // front.
    std::string_view error;  // "" when it reads
};
void PrintTo(ColumnCase const& c, std::ostream* out) { *out << c.label; }
class EvidenceColumnTest : public testing::TestWithParam<ColumnCase> {};
// Tests the evidence list as read from a stored column. The errors are worded as in the finding
// cases, but wrapped as a conversion error, so a caller can tell a bad column from bad input.
TEST_P(EvidenceColumnTest, Reads) {
    auto const read = deserialize_evidence(GetParam().text);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(read) << read.error().message;
    } else {
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().message,
                    StartsWith("Conversion error from type Text at index: 0, " + std::string(GetParam().error)));
    }
}
// Blanks and line breaks around and inside the list are accepted, but anything else after its end
// is an error. In "repeated_key" the first excerpt is null and the second has a value; it still
// counts as a duplicate, so the reader must remember that the key was seen and not just whether a
// value is set.
INSTANTIATE_TEST_SUITE_P(Cases, EvidenceColumnTest,
                         testing::Values(ColumnCase{"empty", "[]", ""}, ColumnCase{"spaced", " [ \n ] ", ""},
                                         ColumnCase{"object", "{}", "invalid type: map, expected a sequence"},
                                         ColumnCase{"trailing", "[] x", "trailing characters"},
                                         ColumnCase{"repeated_key",
                                                    R"([{"kind":"url","reference":"a","excerpt":null,"excerpt":"b"}])",
                                                    "duplicate field `excerpt`"}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::runs
