// The skill secret broker: its records, the release rules, and the commands over real store files
// and an in-memory keyring (the system keyring has its own test below, under with-secret-service).
#include "skills/secret_broker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_service_backend.hpp"
#include "skills/skill_secrets.hpp"
#include "support/credential_store_fixture.hpp"

namespace tavro::secret_broker_test {
namespace {

using namespace tavro::secret_broker;
using nlohmann::json;
using tavro::test::CommandHarness;

constexpr std::string_view kProfile = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
constexpr std::string_view kVault = "6f1c7e1a-2b3c-4c1e-9d0a-0b6f2b8e2f43";
// The fourth group starts with the letter a where the other two ids have 9, so both a letter and a
// digit are tried as the variant.
constexpr std::string_view kItem = "2f430b6f-2b8e-4c1e-ad0a-6f1c7e1a2b3c";
// Searched for as plain text in the store file after every command, so it must stay a text that no
// name, id or message in a record could contain.
constexpr std::string_view kSecret = "sk-live-4f1b9c";

std::string reference(std::string_view field = "password") {
    return "tavro-secrets://" + std::string(kVault) + "/" + std::string(kItem) + "/" + std::string(field);
}

// With these defaults nothing is released without a session: the mode asks each time and the cap
// for one transaction is 0. The grants below pass their own minutes and cap, so the session
// members here do not limit them.
json policy(std::string mode = "always_ask", double per_transaction = 0) {
    return {{"mode", mode},
            {"perTransactionCapUsd", per_transaction},
            {"sessionDurationMinutes", 30},
            {"sessionCapUsd", 200},
            {"logEveryUse", true}};
}

// The spaces around the service id and name are there on purpose: the id comes out trimmed, giving
// the binding id "kraken::bot", while the name is kept as " Kraken ".
json upsert_request(json values, std::string source = "local_store", json approval = policy()) {
    return {{"source", source},   {"serviceId", " kraken "}, {"serviceName", " Kraken "}, {"skillId", "bot"},
            {"skillName", "Bot"}, {"secretValues", values},  {"approvalPolicy", approval}};
}

// Source and approval policy keep the defaults of the record, and the tests rely on that default
// source being the local store. The variable names come out sorted because they are read from a
// map.
StoredSecretBinding binding_of(std::map<std::string, std::string> values) {
    StoredSecretBinding binding;
    binding.id = "k::b";
    binding.service_id = "k";
    binding.service_name = "K";
    binding.skill_id = "b";
    binding.skill_name = "B";
    // The names are copied before the map is moved away below; after the move there would be
    // nothing dependable left to read.
    for (auto const& [name, value] : values)
        binding.variable_names.push_back(name);
    binding.secret_values = std::move(values);
    binding.created_at = "t";
    binding.updated_at = "t";
    return binding;
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(SecretBrokerRecords, ReadersAnswerWithTheJsonReadersTexts) {
    // Holds just the members an object must have. `source` and `lastUsedAt` are absent, and the
    // end of the test checks what they read as.
    json const binding = {
        {"id", "k::b"},     {"serviceId", "k"},       {"serviceName", "K"},          {"skillId", "b"},
        {"skillName", "B"}, {"variableNames", {"A"}}, {"secretValues", {{"A", ""}}}, {"approvalPolicy", policy()},
        {"createdAt", "t"}, {"updatedAt", "t"}};
    auto with = [&](std::string key, json value) {
        json copy = binding;
        copy[key] = std::move(value);
        return copy;
    };
    // A null value here takes the member out instead of storing null, so {"logEveryUse", nullptr}
    // tests a missing field and not one of the wrong type.
    auto policy_with = [&](std::string key, json value) {
        json copy = policy();
        if (value.is_null()) {
            copy.erase(key);
        } else {
            copy[key] = std::move(value);
        }
        return with("approvalPolicy", copy);
    };
    // A brace list of one json value copies it under one compiler and wraps it under another.
    auto one = [](json value) { return json::array({std::move(value)}); };
    auto state_of = [](json bindings) {
        return json{{"bindings", bindings}, {"sessions", json::array()}, {"audit", json::array()}};
    };
    // An empty error means that the state must read.
    struct Case {
        json state;
        std::string error;
    };
    // Records may also be arrays with members by position, and the length reported is the first
    // required position that is absent. An array holding just "k::b" gives 2, not 1, because
    // position 1, the source, may be left out. Eleven elements give 11, because the last position
    // must be there even if it is null. A null source fails, since the default stands in for
    // absence only. The number 4294967296 is one more than a u32 can hold.
    std::vector<Case> const cases{
        {json::object(), "missing field `bindings`"},
        {state_of(json::array()), ""},
        {state_of(one(binding)), ""},
        {state_of(one(with("lastUsedAt", nullptr))), ""},
        {state_of(one(policy_with("perTransactionCapUsd", 5))), ""},
        {state_of(one(policy_with("logEveryUse", nullptr))), "missing field `logEveryUse`"},
        {state_of(one(policy_with("sessionDurationMinutes", 30.5))),
         "invalid type: floating point `30.5`, expected u32"},
        {state_of(one(policy_with("sessionDurationMinutes", -1))), "invalid value: integer `-1`, expected u32"},
        {state_of(one(policy_with("sessionDurationMinutes", 4294967296))),
         "invalid value: integer `4294967296`, expected u32"},
        {state_of(one(with("serviceId", 7))), "invalid type: integer `7`, expected a string"},
        {state_of(one(json(std::vector<std::string>{"k::b"}))),
         "invalid length 2, expected struct StoredSecretBinding with 12 elements"},
        {state_of(
             one(json::array({"k::b", "local_store", "k", "K", "b", "B", {"A"}, {{"A", ""}}, policy(), "t", "t"}))),
         "invalid length 11, expected struct StoredSecretBinding with 12 elements"},
        {state_of(
             one(json::array({"k::b", nullptr, "k", "K", "b", "B", {"A"}, {{"A", ""}}, policy(), "t", "t", nullptr}))),
         "invalid type: null, expected a string"},
        {state_of(one(json::array(
             {"k::b", "local_store", "k", "K", "b", "B", {"A"}, {{"A", ""}}, policy(), "t", "t", nullptr}))),
         ""},
    };
    // The snake_case spelling is not taken as another name for the member: it is skipped as
    // unknown, and the real one is then reported missing.
    json renamed = binding;
    renamed.erase("serviceId");
    renamed["service_id"] = "k";
    for (auto const& [state, error] : cases) {
        auto read = read_value<SecretBrokerState>(state);
        EXPECT_EQ(read ? "" : read.error().message, error) << state.dump();
    }
    auto read = read_value<SecretBrokerState>(state_of(one(renamed)));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "missing field `serviceId`");
    auto plain = read_value<SecretBrokerState>(state_of(one(binding))).value();
    EXPECT_EQ(plain.bindings[0].source, "local_store");
    EXPECT_FALSE(plain.bindings[0].last_used_at);
}

// Requests follow the same reading rules as the stored records: a missing optional member is
// accepted, a wrong type is named in the error, and an array must have every position.
TEST(SecretBrokerRecords, RequestReadersFollowTheirRecords) {
    auto env = read_value<SkillSecretEnvRequest>(json{{"bindingId", "a::b"}, {"operation", "buy"}});
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->amount_usd);
    auto text_amount =
        read_value<SkillSecretEnvRequest>(json{{"bindingId", "a"}, {"operation", "o"}, {"amountUsd", "5"}});
    ASSERT_FALSE(text_amount);
    EXPECT_EQ(text_amount.error().message, "invalid type: string \"5\", expected f64");
    // The amount may be left out of an object but not out of an array, where its place has to be
    // filled with null, as the last of these checks does.
    auto short_array = read_value<SkillSecretEnvRequest>(json::array({"a", "o"}));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message, "invalid length 2, expected struct SkillSecretEnvRequest with 3 elements");
    EXPECT_TRUE(read_value<SkillSecretEnvRequest>(json::array({"a", "o", nullptr})));

    json upsert = upsert_request({{"A", "1"}});
    upsert.erase("source");
    // The request has no such member, so it is skipped without an error.
    upsert["variableNames"] = {"IGNORED"};
    auto read = read_value<UpsertSkillSecretBindingRequest>(upsert);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->source);
    // An error inside the nested policy comes out as the error of the whole request.
    upsert["approvalPolicy"].erase("logEveryUse");
    EXPECT_EQ(read_value<UpsertSkillSecretBindingRequest>(upsert).error().message, "missing field `logEveryUse`");
}

// The fixed member order makes the text predictable, and the names of the local values stay while
// the values become empty texts.
TEST(SecretBrokerRecords, TheFileFormSortsMembersAndKeepsNoLocalValue) {
    SecretBrokerState state;
    state.bindings.push_back(binding_of({{"B", "two"}, {"A", "one"}}));
    auto const text = write_json(state_json(state));
    EXPECT_LT(text.find("\"audit\""), text.find("\"bindings\""));
    EXPECT_LT(text.find("\"bindings\""), text.find("\"sessions\""));
    EXPECT_NE(text.find("\"secretValues\":{\"A\":\"\",\"B\":\"\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"lastUsedAt\":null"), std::string::npos);
    EXPECT_EQ(text.find("one"), std::string::npos);
    // The source alone decides whether values are written. The same two values that were blanked a
    // moment ago now appear in full, although neither is a valid reference; the form of a value is
    // checked elsewhere.
    state.bindings[0].source = "tavro_passwords";
    EXPECT_NE(write_json(state_json(state)).find("\"secretValues\":{\"A\":\"one\",\"B\":\"two\"}"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Rules

TEST(SecretBrokerRules, RecognizesVaultReferences) {
    std::string const vault(kVault);
    std::string const item(kItem);
    // Raises just the letters a to f, wherever they stand. That covers the hex digits of both ids
    // and also parts of the scheme and the field name, which becomes "pAssworD", so mixed case is
    // accepted in all of them.
    std::string upper = reference();
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    struct Case {
        std::string text;
        bool valid;
    };
    // Surrounding white space is trimmed, but a query, a fragment, a port, a user name or a
    // trailing slash makes the reference invalid, and even a bare "?" counts as a query. The last
    // case is accepted because x/../ is folded away as in any URL path, which leaves exactly the
    // item and the field.
    std::vector<Case> const cases{
        {reference(), true},
        {"  " + reference() + "\n", true},
        {"TAVRO-SECRETS://" + vault + "/" + item + "/password", true},
        {"tavro-secrets://" + vault + "/" + item + "/PASSWORD", true},
        {reference() + "/", false},
        {reference() + "?x=1", false},
        {reference() + "?", false},
        {reference() + "#f", false},
        {"tavro-secrets://" + vault + ":443/" + item + "/password", false},
        {"tavro-secrets://me@" + vault + "/" + item + "/password", false},
        {"tavro-secrets://" + vault + "/" + item + "/pass word", false},
        {"tavro-secrets://{" + vault + "}/" + item + "/password", false},
        {"tavro-secrets://" + vault + "/" + item, false},
        {"tavro-secrets://" + vault + "/" + item + "/", false},
        {"secrets://" + vault + "/" + item + "/password", false},
        {"tavro-secrets:" + vault + "/" + item + "/password", false},
        // The variant digit must be 8, 9, a or b.
        {"tavro-secrets://" + vault + "/2f430b6f-2b8e-4c1e-cd0a-6f1c7e1a2b3c/password", false},
        {"tavro-secrets://" + vault + "/x/../" + item + "/password", true},
    };
    for (auto const& [text, valid] : cases)
        EXPECT_EQ(is_tavro_secrets_reference(text), valid) << text;
    EXPECT_TRUE(is_tavro_secrets_reference(upper));
    // The vault id with c as its variant digit, and then the same id without hyphens: both are
    // UUID-like but not of the accepted form.
    EXPECT_FALSE(is_supported_reference_uuid("6f1c7e1a-2b3c-4c1e-cd0a-0b6f2b8e2f43"));
    EXPECT_FALSE(is_supported_reference_uuid("6f1c7e1a2b3c4c1e9d0a0b6f2b8e2f43"));
}

TEST(SecretBrokerRules, NormalizesSubmittedValues) {
    // Both names become API_KEY in upper case, so two entries fall on one, and the value submitted
    // as api_key is the one kept.
    auto merged = normalize_secret_values({{"api_key", "lower"}, {"API_KEY", "upper"}}, kLocalStore);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (std::map<std::string, std::string>{{"API_KEY", "lower"}}));
    // A value of spaces alone counts as empty, and the error uses the name in its upper-case form.
    EXPECT_EQ(normalize_secret_values({{"token", "   "}}, kLocalStore).error().message, "TOKEN is empty");
    EXPECT_EQ(normalize_secret_values({{"  ", "x"}}, kLocalStore).error().message,
              "Each secret value must have an environment variable name");
    EXPECT_EQ(normalize_secret_values({{"A", "plain"}}, kTavroPasswords).error().message,
              "Each Tavro Passwords value must be a valid tavro-secrets:// reference");
    // A blank source means the local store. Other sources are trimmed but matched with their
    // letter case, so "Local_Store" is refused.
    EXPECT_EQ(normalize_binding_source("  ").value(), "local_store");
    EXPECT_EQ(normalize_binding_source(" tavro_passwords ").value(), "tavro_passwords");
    EXPECT_EQ(normalize_binding_source("Local_Store").error().message, "Unsupported secret binding source");
    EXPECT_EQ(profile_state_key("nope").error().message, "profile id must be a UUID");
    // The id goes into the key as it was given. The same UUID in lower case would name a different
    // entry of the store file.
    EXPECT_EQ(profile_state_key("0B6F2B8E-2F43-4C1E-9D0A-6F1C7E1A2B3C").value(),
              "state:0B6F2B8E-2F43-4C1E-9D0A-6F1C7E1A2B3C");
}

// A state with one binding and the given sessions, at a fixed time.
struct ReleaseFixture {
    // A fixed clock makes the expiry cases exact to the nanosecond and the audit times
    // predictable.
    UnixTime now = parse_rfc3339("2030-01-01T12:00:00Z").value();
    SecretBrokerState state;

    explicit ReleaseFixture(std::string mode = "always_ask", double per_transaction = 0) {
        state.bindings.push_back(binding_of({{"A", "value"}}));
        state.bindings[0].approval_policy.mode = mode;
        state.bindings[0].approval_policy.per_transaction_cap_usd = per_transaction;
    }
    // Appends, so the last session added is the newest one. The returned reference points into the
    // vector and must not be kept across another call, which may move the elements.
    SecretAccessSession& session(std::string id, double cap, double spent,
                                 std::string expires = "2030-01-01T13:00:00Z") {
        SecretAccessSession session;
        session.id = std::move(id);
        session.binding_id = "k::b";
        session.granted_at = "t";
        session.expires_at = std::move(expires);
        session.cap_usd = cap;
        session.spent_usd = spent;
        state.sessions.push_back(std::move(session));
        return state.sessions.back();
    }
    // release changes the state in memory, charging sessions and adding audit events, so asking
    // twice on one fixture builds on the first answer. It saves nothing itself; `write` in the
    // outcome tells whether there is something to save.
    ReleaseOutcome ask(std::optional<double> amount) {
        return release(state, SkillSecretEnvRequest{.binding_id = "k::b", .operation = "buy", .amount_usd = amount},
                       now);
    }
};

// Folds an outcome into one text: the decision when something was released, otherwise the error
// message, which is "approval_required" when the user has to be asked.
std::string decision_of(ReleaseOutcome const& outcome) {
    if (outcome.response) return outcome.response->decision;
    return outcome.error ? outcome.error->message : "";
}

// The mode is always_ask throughout, so an approval here can come from nothing but the session.
TEST(SecretBrokerRules, ReleasesByTheDecisionTable) {
    struct Case {
        std::string name;
        double cap;
        double spent;
        std::string expires;
        std::optional<double> amount;
        std::string decision;
    };
    // Reaching the cap is allowed: 150 + 50 = 200 fits and 150 + 50.01 does not. Expiry is strict:
    // a session whose end equals the present moment is over, and one whose end does not read
    // counts as over too. The last case needs decimal arithmetic, because 0.1 + 0.2 in doubles is
    // 0.30000000000000004, which is more than 0.3.
    std::vector<Case> const cases{
        {"cap reached exactly", 200, 150, "2030-01-01T13:00:00Z", 50, "session_approved"},
        {"a cent over the cap", 200, 150, "2030-01-01T13:00:00Z", 50.01, "approval_required"},
        {"no amount on a spent session", 200, 200, "2030-01-01T13:00:00Z", std::nullopt, "session_approved"},
        {"a negative amount counts as 0", 200, 200, "2030-01-01T13:00:00Z", -5, "session_approved"},
        {"expires now", 200, 0, "2030-01-01T12:00:00Z", 1, "approval_required"},
        {"expires a nanosecond later", 200, 0, "2030-01-01T12:00:00.000000001Z", 1, "session_approved"},
        {"expiry does not read", 200, 0, "soon", 1, "approval_required"},
        {"decimal sums fit", 0.3, 0.1, "2030-01-01T13:00:00Z", 0.2, "session_approved"},
    };
    for (auto const& c : cases) {
        ReleaseFixture fixture;
        fixture.session("s", c.cap, c.spent, c.expires);
        auto const outcome = fixture.ask(c.amount);
        EXPECT_EQ(decision_of(outcome), c.decision) << c.name;
        // A refusal has to be saved as well, since it leaves an audit event behind.
        EXPECT_TRUE(outcome.write) << c.name;
        ASSERT_EQ(fixture.state.audit.size(), 1U) << c.name;
        // The audit shows the amount decided on: a missing or negative one as 0.
        EXPECT_EQ(fixture.state.audit[0].amount_usd, c.amount && *c.amount > 0 ? *c.amount : 0.0) << c.name;
    }
}

TEST(SecretBrokerRules, ChargesTheNewestSessionWithRoomAndKeepsExactCents) {
    ReleaseFixture fixture;
    fixture.session("old", 10, 0);
    fixture.session("new", 10, 0);
    // The newest of the three, but 1 of 1 is already spent, so the search passes it and charges
    // "new" before it ever reaches "old".
    fixture.session("full", 1, 1);
    auto outcome = fixture.ask(2);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->active_session_id, "new");
    EXPECT_EQ(fixture.state.sessions[1].spent_usd, 2);
    EXPECT_EQ(fixture.state.sessions[0].spent_usd, 0);

    // Spends the cap in two parts. The stored sum must be exactly 0.3: the drift of a plain double
    // sum would refuse the second request, and a loose comparison would let the final 0.000001
    // through.
    ReleaseFixture cents;
    cents.session("s", 0.3, 0);
    EXPECT_EQ(decision_of(cents.ask(0.1)), "session_approved");
    EXPECT_EQ(decision_of(cents.ask(0.2)), "session_approved");
    EXPECT_EQ(cents.state.sessions[0].spent_usd, 0.3);
    EXPECT_EQ(decision_of(cents.ask(0.000001)), "approval_required");
}

TEST(SecretBrokerRules, AutoApprovesWithinThePerTransactionCapOnly) {
    // A missing amount counts as 0, which is within a cap of 0, so it is released without a
    // session.
    ReleaseFixture zero("auto_approve_cap", 0);
    EXPECT_EQ(decision_of(zero.ask(std::nullopt)), "auto_approved");
    EXPECT_EQ(zero.state.audit.back().detail, "Secret released by host broker");
    EXPECT_EQ(zero.state.bindings[0].last_used_at, "2030-01-01T12:00:00Z");
    ReleaseFixture capped("auto_approve_cap", 0.3);
    // The double 0.1 + 0.2 lies a hair above 0.3 and is still within the cap, while a whole cent
    // more is not.
    EXPECT_EQ(decision_of(capped.ask(0.1 + 0.2)), "auto_approved");
    EXPECT_EQ(decision_of(capped.ask(0.31)), "approval_required");
    EXPECT_EQ(capped.state.audit.back().detail,
              "Default $0 cap requires an explicit approval before secrets are released");
    // The mode is matched with its letter case. A mode that is not recognized falls back to
    // asking, however high the cap.
    ReleaseFixture other_mode("Auto_Approve_Cap", 100);
    EXPECT_EQ(decision_of(other_mode.ask(1)), "approval_required");

    // For a vault binding the released values are themselves references, so the answer carries
    // them twice: as the secret values and as the reference values.
    ReleaseFixture references("auto_approve_cap", 1);
    references.state.bindings[0].source = "tavro_passwords";
    references.state.bindings[0].secret_values = {{"A", reference()}};
    auto answered = references.ask(1);
    ASSERT_TRUE(answered.response);
    EXPECT_EQ(answered.response->reference_values, answered.response->secret_values);
    // References are checked again at release, not just when they are submitted. This refusal
    // leaves nothing to save, unlike a request that needs approval.
    references.state.bindings[0].secret_values = {{"A", "not a reference"}};
    auto refused = references.ask(1);
    EXPECT_EQ(decision_of(refused), "Tavro Passwords binding contains invalid references");
    EXPECT_FALSE(refused.write);
}

TEST(SecretBrokerRules, PrintsTheSessionCapInWholeDollars) {
    struct Case {
        double cap;
        std::string text;
    };
    // Halves round up: 200.5 gives 201 and 0.5 gives 1, where printing with "%.0f" would round to
    // even and give 200 and 0. A large cap is written with all its digits, without an exponent.
    for (auto const& [cap, text] : std::vector<Case>{
             {200, "200"}, {200.5, "201"}, {200.49, "200"}, {0.5, "1"}, {1e20, "100000000000000000000"}}) {
        EXPECT_EQ(whole_dollars(cap), text) << cap;
    }
    ReleaseFixture fixture;
    // Granted at 12:00 for 30 minutes, so the end is 12:30. The rounded $201 is for the audit
    // text.
    auto session = grant_session(fixture.state, "k::b", 30, 200.5, fixture.now);
    ASSERT_TRUE(session);
    EXPECT_EQ(fixture.state.audit.back().operation, "Session granted \u00b7 30 min \u00b7 $201 cap");
    EXPECT_EQ(session->expires_at, "2030-01-01T12:30:00Z");
    // So many minutes are over 8,000 years and would run past the year 9999. The answer is then
    // the starting time unchanged, and by the strict expiry rule a session ending there is already
    // over.
    EXPECT_EQ(add_minutes_iso(4294967295U, parse_rfc3339("9999-12-31T00:00:00Z").value()), "9999-12-31T00:00:00Z");
}

// ---------------------------------------------------------------------------------------------
// Commands over real files

class SecretBrokerCommands : public testing::Test {
protected:
    // Runs a command for the test profile and returns its answer as JSON; a failure comes back as
    // a text that starts with "error: ". It sets profileId itself, so a test that needs another id
    // must go to the harness directly.
    json call(std::string name, json arguments) {
        arguments["profileId"] = std::string(kProfile);
        auto const answer = harness.answer(std::move(name), arguments);
        // After every command: no local_store value in the file.
        EXPECT_EQ(harness.env.file_text(kStoreName).find(kSecret), std::string::npos)
            << harness.env.file_text(kStoreName);
        return answer;
    }
    json upsert(json values, std::string source = "local_store", json approval = policy()) {
        return call("upsert_skill_secret_binding", {{"request", upsert_request(std::move(values), source, approval)}});
    }
    // Without an amount the member is left out altogether, not sent as null.
    json request(std::optional<double> amount = std::nullopt) {
        json body = {{"bindingId", "kraken::bot"}, {"operation", "Place order"}};
        if (amount) body["amountUsd"] = *amount;
        return call("request_skill_secret_env", {{"request", body}});
    }
    // Works out the account name from profile, binding and variable, and then looks in the
    // in-memory keyring itself, so the check does not depend on the broker's own reading.
    std::optional<std::string> keyring_value(std::string_view variable, std::string_view binding = "kraken::bot") {
        auto slot = CredentialDescriptor::profile_skill_secret(kProfile, binding, variable).value();
        return harness.env.keyring().value(slot.account);
    }
    // Read from the file, not from a state in memory, so it shows what was really saved.
    json stored_state() { return harness.env.file(kStoreName)["state:" + std::string(kProfile)]; }
    // Newest first, as the listing answers.
    json audit() { return call("list_secret_access_audit", json::object()); }
    std::string log_name() const { return "skill-audit/" + std::string(kProfile) + ".jsonl"; }
    std::string log_text() const { return harness.env.file_text(log_name()); }
    // Counts line ends, so a torn last line without one is not counted.
    std::size_t log_lines() const {
        auto const text = log_text();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    CommandHarness harness;
};

// Follows one binding through its life: stored, refused without a session, granted one, released
// and charged.
TEST_F(SecretBrokerCommands, KeepsLocalValuesInTheKeyringAndReleasesThemUnderASession) {
    auto summary = upsert({{"kraken_api_key", std::string(kSecret)}, {"KRAKEN_API_SECRET", "second"}});
    ASSERT_TRUE(summary.is_object()) << summary;
    EXPECT_EQ(summary["id"], "kraken::bot");
    EXPECT_EQ(summary["serviceName"], " Kraken ");
    EXPECT_EQ(summary["secretCount"], 2);
    EXPECT_EQ(summary["variableNames"], json({"KRAKEN_API_KEY", "KRAKEN_API_SECRET"}));
    EXPECT_FALSE(summary.contains("secretValues"));
    EXPECT_EQ(keyring_value("KRAKEN_API_KEY"), std::string(kSecret));
    // The names stay in the file with empty texts in place of the values, which are in the
    // keyring.
    EXPECT_EQ(stored_state()["bindings"][0]["secretValues"], json({{"KRAKEN_API_KEY", ""}, {"KRAKEN_API_SECRET", ""}}));

    // No session exists yet and the policy asks each time. The refusal still adds one of the four
    // audit events counted below.
    EXPECT_EQ(request(5), "error: approval_required");
    auto session =
        call("grant_skill_secret_session", {{"bindingId", "kraken::bot"}, {"durationMinutes", 30}, {"capUsd", 10}});
    ASSERT_TRUE(session.is_object()) << session;
    auto released = request(5);
    ASSERT_TRUE(released.is_object()) << released;
    EXPECT_EQ(released["decision"], "session_approved");
    EXPECT_EQ(released["activeSessionId"], session["id"]);
    EXPECT_EQ(released["secretValues"]["KRAKEN_API_KEY"], kSecret);
    EXPECT_EQ(released["referenceValues"], json::object());
    // The session's cap is 10 and the released request was for 5, so 5 is now spent.
    EXPECT_EQ(stored_state()["sessions"][0]["spentUsd"], 5.0);

    auto listed = call("list_skill_secret_bindings", json::object());
    ASSERT_EQ(listed.size(), 1U) << listed;
    EXPECT_EQ(listed[0]["activeSession"]["id"], session["id"]);
    EXPECT_FALSE(listed[0]["lastUsedAt"].is_null());

    auto audit = call("list_secret_access_audit", json::object());
    ASSERT_EQ(audit.size(), 4U) << audit;
    std::vector<std::string> decisions;
    for (auto const& event : audit)
        decisions.push_back(event["decision"]);
    // Compared without regard to order, since events of one short test may carry the same time;
    // the loop below checks the order by time, with equal times allowed.
    EXPECT_THAT(decisions, testing::UnorderedElementsAre("approved_by_user", "approval_required", "session_start",
                                                         "session_approved"));
    for (std::size_t i = 1; i < audit.size(); ++i)
        EXPECT_GE(audit[i - 1]["createdAt"].get<std::string>(), audit[i]["createdAt"].get<std::string>());
}

TEST_F(SecretBrokerCommands, ReplacingABindingEndsItsSessionsAndDropsOldEntries) {
    upsert({{"A", std::string(kSecret)}, {"B", "bee"}});
    call("grant_skill_secret_session", {{"bindingId", "kraken::bot"}, {"durationMinutes", 30}, {"capUsd", 10}});
    // Kept to show that replacing a binding changes its contents but not the time it was first
    // created.
    auto const created = stored_state()["bindings"][0]["createdAt"];
    auto summary = upsert({{"A", std::string(kSecret)}});
    EXPECT_TRUE(summary["activeSession"].is_null());
    // The session stays in the state, marked with the reason it ended, and is merely no longer the
    // active one.
    EXPECT_EQ(stored_state()["sessions"][0]["endedReason"], "key_edited");
    EXPECT_EQ(stored_state()["bindings"][0]["createdAt"], created);
    EXPECT_EQ(audit()[0]["operation"], "Secrets replaced; active sessions ended");
    // B is not in the second request, so its keyring entry has to go; otherwise a value that no
    // binding names would stay behind.
    EXPECT_FALSE(keyring_value("B"));
    EXPECT_TRUE(keyring_value("A"));

    // Turning it into references removes its keyring entries.
    upsert({{"A", reference()}}, "tavro_passwords");
    EXPECT_FALSE(keyring_value("A"));
    // A reference is no secret value, so it is kept in the file as it is.
    EXPECT_EQ(stored_state()["bindings"][0]["secretValues"]["A"], reference());

    upsert({{"A", std::string(kSecret)}});
    EXPECT_EQ(call("delete_skill_secret_binding", {{"bindingId", "kraken::bot"}}), nullptr);
    EXPECT_FALSE(keyring_value("A"));
    EXPECT_EQ(stored_state()["bindings"], json::array());
    // Deleting a binding that does not exist is a success with nothing to do.
    EXPECT_EQ(call("delete_skill_secret_binding", {{"bindingId", "none::here"}}), nullptr);
}

TEST_F(SecretBrokerCommands, RefusesBadArgumentsBeforeTheState) {
    // The binding does not exist either, so this error shows that the numbers are checked before
    // the binding is looked up. With valid numbers the next call gets as far as the lookup.
    EXPECT_EQ(call("grant_skill_secret_session", {{"bindingId", "nope"}, {"durationMinutes", 0}, {"capUsd", 1}}),
              "error: duration_minutes and cap_usd must be positive");
    EXPECT_EQ(call("grant_skill_secret_session", {{"bindingId", "nope"}, {"durationMinutes", 5}, {"capUsd", 1}}),
              "error: Reference binding not found");
    EXPECT_EQ(upsert({{"A", "x"}}, "vault"), "error: Unsupported secret binding source");
    EXPECT_EQ(upsert(json::object()), "error: At least one secret value is required");
    EXPECT_EQ(request(), "error: Reference binding not found");
    // Ending an unknown session answers null, like deleting an unknown binding.
    EXPECT_EQ(call("end_skill_secret_session", {{"sessionId", "nope"}}), nullptr);
    // None of the calls above had anything to save, so the store file was never created.
    EXPECT_FALSE(harness.env.file_exists(kStoreName));
    json bad = {{"profileId", "not-a-uuid"}};
    // Goes past `call`, which would overwrite the bad id with the test profile.
    EXPECT_EQ(harness.answer("list_skill_secret_bindings", bad), "error: profile id must be a UUID");
}

TEST_F(SecretBrokerCommands, AFailedWriteKeepsNothing) {
    upsert({{"A", std::string(kSecret)}});
    // Makes just the next write fail, so the listing after it works on a healthy store again.
    harness.env.writer().failing_writes = 1;
    auto const refused =
        call("grant_skill_secret_session", {{"bindingId", "kraken::bot"}, {"durationMinutes", 5}, {"capUsd", 1}});
    EXPECT_THAT(refused.get<std::string>(), testing::StartsWith("error: Failed to save store file skill-keys.json"));
    auto listed = call("list_skill_secret_bindings", json::object());
    // The refused session must be gone from memory too, not merely absent from the file, and the
    // single audit event left is the one from the upsert.
    EXPECT_TRUE(listed[0]["activeSession"].is_null()) << listed;
    EXPECT_EQ(call("list_secret_access_audit", json::object()).size(), 1U);
}

// The audit lives in a log of its own; the file keeps the state and the log's committed length.
TEST_F(SecretBrokerCommands, AChangeAppendsItsEventsToTheLogAndCommitsThemInTheFile) {
    upsert({{"A", std::string(kSecret)}});
    json const grant = {{"bindingId", "kraken::bot"}, {"durationMinutes", 5}, {"capUsd", 1}};
    ASSERT_TRUE(call("grant_skill_secret_session", grant).is_object());
    auto const stored = stored_state();
    EXPECT_EQ(stored["audit"], json::array());
    // The committed length equals the whole log: a listing trusts the log just up to this many
    // bytes.
    EXPECT_EQ(stored["auditLogBytes"], log_text().size());
    EXPECT_EQ(log_lines(), 2U);
    auto const listed = audit();
    ASSERT_EQ(listed.size(), 2U) << listed;
    EXPECT_EQ(listed[0]["decision"], "session_start");
    EXPECT_EQ(listed[1]["decision"], "approved_by_user");

    // A change reads none of the logged events and appends only its own, in order.
    auto& app = harness.env.handle();
    // From here the state is read and written directly, so that two events can be pushed in a
    // single change.
    auto state = read_state(app, kProfile);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->audit.empty());
    push_audit(*state, state->bindings[0], "first", "auto_approved", "one", 1.0);
    push_audit(*state, state->bindings[0], "second", "auto_approved", "two", 2.0);
    ASSERT_TRUE(write_state(app, kProfile, *state));
    // The state is read again before the second write: the one used above still holds the two
    // pushed events and would hand them in once more.
    auto again = read_state(app, kProfile);
    ASSERT_TRUE(again);
    ASSERT_TRUE(write_state(app, kProfile, *again)) << "a write with no events leaves the log as it was";
    EXPECT_EQ(log_lines(), 4U);
    auto const after = audit();
    ASSERT_EQ(after.size(), 4U);
    EXPECT_EQ(after[3], listed[1]);
    EXPECT_EQ(after[2], listed[0]);
    // Pushed in the same change and possibly at the same time, the two are still listed with the
    // later one first.
    EXPECT_EQ(after[1]["operation"], "first");
    EXPECT_EQ(after[0]["operation"], "second");
}

// The order behind this is log first, then file. An event counts once the file holding the new log
// length has been saved, so a failure between the two leaves extra bytes but never a length that
// promises missing ones.
TEST_F(SecretBrokerCommands, AFailedSaveLeavesItsEventsUncommittedAndTheNextChangeCutsThem) {
    upsert({{"A", std::string(kSecret)}});
    json const grant = {{"bindingId", "kraken::bot"}, {"durationMinutes", 5}, {"capUsd", 1}};
    ASSERT_TRUE(call("grant_skill_secret_session", grant).is_object());
    auto const text = harness.env.file_text(kStoreName);
    auto const committed_log = log_text();

    harness.env.writer().failing_writes = 1;
    EXPECT_THAT(call("grant_skill_secret_session", grant).get<std::string>(),
                testing::StartsWith("error: Failed to save store file skill-keys.json"));
    // The file is unchanged to the byte, including the old committed length.
    EXPECT_EQ(harness.env.file_text(kStoreName), text);
    EXPECT_GT(log_text().size(), committed_log.size()) << "the failed change's event was appended";
    EXPECT_EQ(audit().size(), 2U) << "but never listed";

    // The next change cuts the uncommitted event and adds its own once.
    ASSERT_TRUE(call("grant_skill_secret_session", grant).is_object());
    EXPECT_EQ(stored_state()["sessions"].size(), 2U);
    auto const log = log_text();
    ASSERT_EQ(log_lines(), 3U) << log;
    // Cutting goes back exactly to the committed length, so the earlier lines are the same bytes
    // as before.
    EXPECT_EQ(log.substr(0, committed_log.size()), committed_log);
    EXPECT_EQ(stored_state()["auditLogBytes"], log.size());
}

TEST_F(SecretBrokerCommands, ALogDamagedOutsideTheBrokerLosesNoCommittedEventAndNoChange) {
    json const grant = {{"bindingId", "kraken::bot"}, {"durationMinutes", 5}, {"capUsd", 1}};
    struct Case {
        std::string name;
        std::function<void(std::filesystem::path const&)> damage;
        std::size_t listed_after_next_change;  // events the listing then shows
    };
    // Each case starts with two committed events, from the upsert and the first grant, and the
    // grant after the damage adds one. A torn tail costs nothing, so 3 are listed; one unreadable
    // line is skipped, so 2; a log that was cut short is set aside, so just the new event is left.
    std::vector<Case> const cases{
        // A crash in the middle of an append: the torn line is past the committed length.
        {"a torn line after the committed ones",
         // Longer than the next line, which would otherwise write over all of it.
         [](std::filesystem::path const& log) {
             std::ofstream(log, std::ios::app) << R"({"id":"torn","bindi)" << std::string(2000, 'x');
         },
         3},
        {"a committed line that no longer reads",
         [](std::filesystem::path const& log) {
             std::string text;
             {
                 std::ifstream in(log);
                 text.assign(std::istreambuf_iterator<char>(in), {});
             }
             // Overwrites one character and adds none, so the first line stops being JSON while
             // the length of the log still matches the committed one.
             text[1] = '!';
             std::ofstream(log, std::ios::trunc) << text;
         },
         2},
        // Cut by something else: what is left is kept aside and the audit starts again.
        {"a log shorter than its committed length",
         [](std::filesystem::path const& log) { std::filesystem::resize_file(log, 10); }, 1},
    };
    for (auto const& [name, damage, listed_after] : cases) {
        SCOPED_TRACE(name);
        // Clears the state together with the log, so that damage from one case does not reach the
        // next.
        ASSERT_TRUE(delete_profile_state_locked(harness.env.handle(), kProfile));
        upsert({{"A", std::string(kSecret)}});
        ASSERT_TRUE(call("grant_skill_secret_session", grant).is_object());
        damage(harness.env.file_path(log_name()));
        ASSERT_TRUE(call("grant_skill_secret_session", grant).is_object());
        auto const listed = audit();
        EXPECT_EQ(listed.size(), listed_after) << listed;
        EXPECT_EQ(listed[0]["decision"], "session_start");
        // The sessions live in the store file, so both grants survive whatever happened to the
        // log.
        EXPECT_EQ(stored_state()["sessions"].size(), 2U);
        EXPECT_EQ(stored_state()["auditLogBytes"], log_text().size());
    }
}

TEST_F(SecretBrokerCommands, AnAuditLogThatIsNotARegularFileFailsTheChangeAndStoresNothing) {
    upsert({{"A", std::string(kSecret)}});
    auto const log = harness.env.file_path(log_name());
    auto const text = harness.env.file_text(kStoreName);
    json const grant = {{"bindingId", "kraken::bot"}, {"durationMinutes", 5}, {"capUsd", 1}};
    struct Case {
        std::string name;
        // Puts something that is not a regular file where the log belongs.
        std::function<void()> plant;
    };
    auto const elsewhere = harness.env.file_path("elsewhere.jsonl");
    std::vector<Case> const cases{
        {"a link to another file", [&] { std::filesystem::create_symlink(elsewhere, log); }},
        // A FIFO would block a plain open for ever.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"a folder", [&] { std::filesystem::create_directory(log); }},
    };
    // Moves the real log out of the way to free its path. The link case then points at a genuine
    // log, which an append that followed the link would extend.
    std::filesystem::rename(log, elsewhere);
    for (auto const& [name, plant] : cases) {
        SCOPED_TRACE(name);
        plant();
        auto const refused = call("grant_skill_secret_session", grant);
        ASSERT_TRUE(refused.is_string()) << refused;
        EXPECT_THAT(refused.get<std::string>(), testing::HasSubstr("skill key access audit"));
        EXPECT_EQ(harness.env.file_text(kStoreName), text);
        // Removes the planted thing itself: for a link that is the link and not its target, so
        // `elsewhere` is still there for the last check.
        std::filesystem::remove(log);
    }
    // The moved log holds just the upsert's event, so a "session_start" in it could only have come
    // through the link.
    EXPECT_EQ(harness.env.file_text("elsewhere.jsonl").find("session_start"), std::string::npos);
}

TEST_F(SecretBrokerCommands, WritesOnlyTheStoredFormWhateverTheFileHeldBefore) {
    json const binding = {
        {"id", "kraken::bot"}, {"serviceId", "kraken"},  {"serviceName", "Kraken"},     {"skillId", "bot"},
        {"skillName", "Bot"},  {"variableNames", {"A"}}, {"secretValues", {{"A", ""}}}, {"approvalPolicy", policy()},
        {"createdAt", "t"},    {"updatedAt", "t"},       {"note", "not ours"}};
    // An event in array form, its members by position, with null for the missing amount. The next
    // one is an object with a member the record does not know. Both have to be read and then
    // written in the one stored form.
    json const as_array = json::array({"first", "kraken::bot", "kraken", "Kraken", "bot", "Bot", "Secrets stored",
                                       nullptr, "approved_by_user", "t1", "Stored by you"});
    json const with_unknown = {{"id", "second"},
                               {"bindingId", "kraken::bot"},
                               {"serviceId", "kraken"},
                               {"serviceName", "Kraken"},
                               {"skillId", "bot"},
                               {"skillName", "Bot"},
                               {"operation", "Place order"},
                               {"amountUsd", 2},
                               {"decision", "auto_approved"},
                               {"createdAt", "t2"},
                               {"detail", "Secret released by host broker"},
                               {"note", "not ours"}};
    json const state = {{"bindings", json::array({binding})},
                        {"sessions", json::array()},
                        {"audit", json::array({as_array, with_unknown})},
                        {"extra", "not ours"}};
    harness.env.seed_file(kStoreName, {{"state:" + std::string(kProfile), state}});
    // The binding in the seeded file has an empty text for A, as a stored local value does, so the
    // value itself is put into the keyring by hand.
    ASSERT_TRUE(credential_store::store(
        harness.env.handle(), CredentialDescriptor::profile_skill_secret(kProfile, "kraken::bot", "A").value(),
        Secret(std::string(kSecret))));

    json const grant = {{"bindingId", "kraken::bot"}, {"durationMinutes", 5}, {"capUsd", 1}};
    // Repeated changes must each give the same form and must not move the two old events into the
    // log more than once.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(call("grant_skill_secret_session", grant).is_object()) << i;
    auto const stored = stored_state();
    auto const read = read_value<SecretBrokerState>(stored);
    ASSERT_TRUE(read) << read.error().message;
    // Every member of every record, nothing unknown, records as objects: what a whole rewrite gives.
    // The events the file held moved to the log with the first write.
    json expected = state_json(*read);
    expected["auditLogBytes"] = log_text().size();
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(stored["audit"], json::array());
    EXPECT_EQ(harness.env.file_text(kStoreName).find("not ours"), std::string::npos);
    EXPECT_EQ(log_text().find("not ours"), std::string::npos);
    auto const listed = audit();
    // The two events from the file and one for each of the three grants.
    ASSERT_EQ(listed.size(), 5U) << listed;
    // Newest first by the text of createdAt: "t2" and "t1" sort after the real times.
    EXPECT_EQ(listed[0]["id"], "second");
    EXPECT_EQ(listed[0]["amountUsd"], 2.0);
    EXPECT_EQ(listed[1]["id"], "first");
    for (std::size_t i = 2; i < 5; ++i)
        EXPECT_EQ(listed[i]["decision"], "session_start") << i;
    EXPECT_EQ(read->sessions.size(), 3U);
}

TEST_F(SecretBrokerCommands, MovesPlaintextLeftInTheFileOnTheFirstRead) {
    // A state with the value itself in the file. It must come out of the file on a mere listing,
    // without waiting for a change, and `call` checks that the file no longer holds it.
    json state = {{"bindings",
                   {{{"id", "kraken::bot"},
                     {"serviceId", "kraken"},
                     {"serviceName", "Kraken"},
                     {"skillId", "bot"},
                     {"skillName", "Bot"},
                     {"variableNames", {"A"}},
                     {"secretValues", {{"A", std::string(kSecret)}}},
                     {"approvalPolicy", policy()},
                     {"createdAt", "t"},
                     {"updatedAt", "t"}}}},
                  {"sessions", json::array()},
                  {"audit", json::array()}};
    harness.env.seed_file(kStoreName, {{"state:" + std::string(kProfile), state}});
    auto listed = call("list_skill_secret_bindings", json::object());
    EXPECT_EQ(listed[0]["secretCount"], 1) << listed;
    EXPECT_EQ(keyring_value("A"), std::string(kSecret));
}

TEST_F(SecretBrokerCommands, KeepsAnUnreadableStateAsideBeforeReplacingIt) {
    // Does not read as a state: the binding has nothing but its id, and the audit member is
    // missing.
    json const damaged = {{"bindings", {{{"id", "lost::binding"}}}}, {"sessions", json::array()}};
    harness.env.seed_file(kStoreName, {{"state:" + std::string(kProfile), damaged}});
    // An unreadable state lists as empty rather than as an error. It is the upsert after this that
    // has to keep a copy before writing over it.
    EXPECT_EQ(call("list_skill_secret_bindings", json::object()), json::array());
    upsert({{"A", std::string(kSecret)}});
    auto const file = harness.env.file(kStoreName);
    std::vector<json> aside;
    for (auto const& [key, value] : file.items()) {
        // The copy's key has a further part after the profile id, so the entry is found by its
        // beginning.
        if (key.starts_with("state-unreadable:" + std::string(kProfile) + ":")) aside.push_back(value);
    }
    ASSERT_EQ(aside.size(), 1U) << file;
    EXPECT_EQ(aside[0], damaged);
    EXPECT_EQ(stored_state()["bindings"].size(), 1U);

    // A state that does not read cannot say how much of its log is committed: the log is kept aside.
    auto store = harness.env.handle().stores().open(kStoreName);
    ASSERT_TRUE(store);
    (*store)->set("state:" + std::string(kProfile), damaged);
    upsert({{"A", std::string(kSecret)}});
    std::vector<std::string> logs;
    for (auto const& entry : std::filesystem::directory_iterator(harness.env.file_path("skill-audit")))
        logs.push_back(entry.path().filename().string());
    // The log that was set aside and the new one, which holds the last upsert's event alone.
    ASSERT_EQ(logs.size(), 2U);
    EXPECT_THAT(logs, testing::Contains(testing::StartsWith(std::string(kProfile) + ".jsonl.unreadable-")));
    EXPECT_EQ(log_lines(), 1U);

    // Profile removal takes the copies aside along with the state.
    ASSERT_TRUE(delete_profile_state_locked(harness.env.handle(), kProfile));
    // The whole file is empty afterwards: the state and the copies kept aside were its only
    // entries.
    EXPECT_EQ(harness.env.file(kStoreName), json::object());
    EXPECT_FALSE(keyring_value("A"));
    EXPECT_TRUE(std::filesystem::is_empty(harness.env.file_path("skill-audit")));
}

TEST_F(SecretBrokerCommands, AStateDamagedAfterItWasReadIsStillKeptAsideByTheWrite) {
    upsert({{"A", std::string(kSecret)}});
    auto& app = harness.env.handle();
    auto state = read_state(app, kProfile);
    ASSERT_TRUE(state) << state.error().message;
    // The value read was whole; another writer then left one that does not read.
    json const damaged = {{"bindings", {{{"id", "lost::binding"}}}}, {"sessions", json::array()}};
    auto store = app.stores().open(kStoreName);
    ASSERT_TRUE(store);
    (*store)->set("state:" + std::string(kProfile), damaged);
    // The write has to look at what is stored now and not rely on the earlier read, or the damaged
    // value would be replaced without a copy.
    ASSERT_TRUE(write_state(app, kProfile, *state));
    std::vector<json> aside;
    for (auto const& [key, value] : harness.env.file(kStoreName).items()) {
        if (key.starts_with("state-unreadable:" + std::string(kProfile) + ":")) aside.push_back(value);
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(aside[0], damaged);
    EXPECT_EQ(stored_state()["bindings"].size(), 1U);
}

// Removal cannot go by the bindings in the state alone: a value stored under a binding that is no
// longer there is known just to the credential index.
TEST_F(SecretBrokerCommands, RemovesEveryValueOfARemovedProfileAlsoThoseOnlyTheIndexKnows) {
    upsert({{"A", std::string(kSecret)}, {"B", "bee"}});
    // A value whose binding no state names any more.
    auto orphan = CredentialDescriptor::profile_skill_secret(kProfile, "gone::skill", "C").value();
    ASSERT_TRUE(credential_store::store(harness.env.handle(), orphan, Secret("orphan")));
    ASSERT_TRUE(delete_profile_state_locked(harness.env.handle(), kProfile));
    EXPECT_FALSE(keyring_value("A"));
    EXPECT_FALSE(keyring_value("B"));
    EXPECT_FALSE(harness.env.keyring().value(orphan.account));
    // The index has to be emptied with the values, or it would go on naming entries that no longer
    // exist.
    EXPECT_TRUE(harness.env.index(kSkillSecretValues).empty());
    EXPECT_FALSE(harness.env.file(kStoreName).contains("state:" + std::string(kProfile)));
}

TEST_F(SecretBrokerCommands, MovesTheLegacyStateUnderTheFirstProfile) {
    json state = {{"bindings",
                   {{{"id", "kraken::bot"},
                     {"serviceId", "kraken"},
                     {"serviceName", "Kraken"},
                     {"skillId", "bot"},
                     {"skillName", "Bot"},
                     {"variableNames", {"A"}},
                     {"secretValues", {{"A", std::string(kSecret)}}},
                     {"approvalPolicy", policy()},
                     {"createdAt", "t"},
                     {"updatedAt", "t"}}}},
                  {"sessions", json::array()},
                  {"audit", json::array({{{"id", "e"},
                                          {"bindingId", "kraken::bot"},
                                          {"serviceId", "kraken"},
                                          {"serviceName", "Kraken"},
                                          {"skillId", "bot"},
                                          {"skillName", "Bot"},
                                          {"operation", "Secrets stored"},
                                          {"decision", "approved_by_user"},
                                          {"createdAt", "t"},
                                          {"detail", "Stored by you"}}})}};
    // Stored under the bare key "state", without a profile id.
    harness.env.seed_file(kStoreName, {{"state", state}});
    ASSERT_TRUE(migrate_legacy_profile_state_locked(harness.env.handle(), kProfile));
    auto const file = harness.env.file(kStoreName);
    EXPECT_FALSE(file.contains("state"));
    ASSERT_TRUE(file.contains("state:" + std::string(kProfile))) << file;
    // The old entry was moved and not copied, and nothing was set aside on the way.
    EXPECT_EQ(file.size(), 1U);
    // The move leaves the old events in the file's own audit list; they go to the log with the
    // first change after it.
    ASSERT_EQ(stored_state()["audit"].size(), 1U);
    EXPECT_EQ(stored_state()["audit"][0]["id"], "e");
    EXPECT_EQ(stored_state()["bindings"][0]["id"], "kraken::bot");
    // The plaintext value goes into the keyring as part of the same move, under the profile that
    // receives the state.
    EXPECT_EQ(stored_state()["bindings"][0]["secretValues"]["A"], "");
    EXPECT_EQ(harness.env.file_text(kStoreName).find(kSecret), std::string::npos);
    EXPECT_EQ(keyring_value("A"), std::string(kSecret));
    // A second run finds nothing left to move.
    ASSERT_TRUE(migrate_legacy_profile_state_locked(harness.env.handle(), kProfile));
    EXPECT_EQ(harness.env.file(kStoreName), file);
}

// ---------------------------------------------------------------------------------------------
// The system keyring (gnome-keyring on a private bus, as scripts/with-secret-service starts it)

TEST(SecretBrokerKeyring, StoresAndReleasesThroughTheSecretService) {
    char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    char const* throw_away = std::getenv("TAVRO_REQUIRE_SECRET_SERVICE");
    // Both variables are needed, because a bus alone could lead to the keyring of whoever runs the
    // tests.
    if (bus == nullptr || throw_away == nullptr || *throw_away == '\0')
        GTEST_SKIP() << "run under scripts/with-secret-service to use a throw-away keyring";
    ASSERT_TRUE(secret_service_reachable());
    CommandHarness harness;
    // A service name made for this run keeps its entries apart from those of other runs on the
    // same keyring.
    harness.env.use_backend(std::make_shared<KeyringBackend>(), "ai.tavro.desktop.test-" + new_uuid_v4_string());
    auto with_profile = [](json arguments) {
        arguments["profileId"] = std::string(kProfile);
        return arguments;
    };
    // The policy releases by itself up to 1 dollar, so the request below, which names no amount
    // and counts as 0, needs no session.
    auto summary = harness.answer("upsert_skill_secret_binding",
                                  with_profile({{"request", upsert_request({{"A", std::string(kSecret)}}, "local_store",
                                                                           policy("auto_approve_cap", 1))}}));
    ASSERT_TRUE(summary.is_object()) << summary;
    auto released = harness.answer("request_skill_secret_env",
                                   with_profile({{"request", {{"bindingId", "kraken::bot"}, {"operation", "o"}}}}));
    ASSERT_TRUE(released.is_object()) << released;
    EXPECT_EQ(released["secretValues"]["A"], kSecret);
    EXPECT_EQ(harness.env.file_text(kStoreName).find(kSecret), std::string::npos);
    ASSERT_TRUE(delete_profile_state_locked(harness.env.handle(), kProfile));
    // The profile id can be used again after the removal. The count of 1 shows that A did not come
    // back with the new binding.
    auto gone =
        harness.answer("upsert_skill_secret_binding", with_profile({{"request", upsert_request({{"B", "b"}})}}));
    EXPECT_EQ(gone["secretCount"], 1);
    // Takes the last value out of the system keyring, which unlike the in-memory one outlives the
    // harness.
    ASSERT_TRUE(delete_profile_state_locked(harness.env.handle(), kProfile));
}

}  // namespace
}  // namespace tavro::secret_broker_test
