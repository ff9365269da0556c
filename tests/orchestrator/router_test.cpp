/*
 * Checks how a classified task gets a worker and a model, how failure texts are sorted, and which
 * model takes over after a failure. Routing and failure texts are tables of labelled rows, each
 * run through one shared test body. One test feeds the HTTP client's own error messages to the
 * transport check, so that the texts of both sides stay in step. The rerouting tests write ratings
 * into a database and then ask for a model, giving the models already tried and those available.
 */
#include "orchestrator/router.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http_client.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/database_fixtures.hpp"
#include "support/must.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::orchestrator {
namespace {

// The defaults describe the plainest task: simple, without file access or skills. A caller names
// only what its case is about.
TaskClassification router_classification(std::string type, TaskComplexity complexity = TaskComplexity::Simple,
                                         bool file_access = false, std::vector<std::string> skills = {}) {
    TaskClassification c;
    c.task_type = std::move(type);
    c.complexity = complexity;
    c.requires_file_access = file_access;
    c.relevant_skills = std::move(skills);
    return c;
}

// A simple task, which is routed by the everyday list.
TaskClassification const kChat = router_classification("general_chat");
// The file access makes this the task that can go to a local agent; dropping it gives the row
// local_agent_needs_file_access.
TaskClassification const kCode = router_classification("code_generation", TaskComplexity::Moderate, true);
// Not a code task and without file access, so its row shows the strong list being used for a
// moderate task.
TaskClassification const kDocument = router_classification("document_generation", TaskComplexity::Moderate);
TaskClassification const kSkill = router_classification("skill_execution", TaskComplexity::Simple, false, {"s"});

// The order counts: when no listed model is available, the first entry is taken.
UserCapabilities catalogue(std::vector<std::string> models) {
    UserCapabilities c;
    c.available_models = std::move(models);
    return c;
}

struct RouteCase {
    // Also becomes the name of the test, so it must be unique and consist of letters, digits and
    // underscores.
    std::string_view label;
    TaskClassification classification;
    UserCapabilities capabilities;
    WorkerType worker;
    std::string model;
    std::string reason;
    // Set only in the private chat rows.
    std::optional<std::string> publisher;
};

// GoogleTest finds this by argument type and prints the label of a failing row instead of the raw
// bytes of the struct.
void PrintTo(RouteCase const& c, std::ostream* out) { *out << c.label; }

class RouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, ChoosesWorkerModelAndReason) {
    auto const& c = GetParam();
    auto decision = route(c.classification, c.capabilities);
    EXPECT_EQ(decision.worker_type, c.worker);
    EXPECT_EQ(decision.model_id, c.model);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.publisher_slug, c.publisher);
    // Only a decision for the local agent is marked trusted.
    EXPECT_EQ(decision.trusted, c.worker == WorkerType::LocalAgent);
}

// One model from each preference list, so the choice shows which list was used: glm-5.1 for
// everyday tasks, gpt-5.3 for strong ones.
UserCapabilities everyday_and_strong() { return catalogue({"z-ai/glm-5.1", "openai/gpt-5.3"}); }

// A ranking counts only if its model is in the catalogue. In the first ranking row acme/off leads
// with 0.9 but is not available, so gpt-5.3 with 0.8 wins, even against the everyday choice
// glm-5.1.
UserCapabilities with_rankings(UserCapabilities c, std::vector<std::pair<std::string, double>> rankings) {
    c.model_rankings = std::move(rankings);
    return c;
}

// Also sets everything on the user's side that a local agent needs, so that the row with the code
// task proves the private flag is decided first.
UserCapabilities private_chat(std::optional<std::string> selected) {
    UserCapabilities c;
    c.force_private_chat = true;
    c.selected_model = std::move(selected);
    c.has_local_agent = true;
    c.active_agent_session_id = "s1";
    return c;
}

// The agent needs the flag, a session and a task with file access. Each of the three rows after
// "local_agent" takes away one of them and falls back to the chat model.
UserCapabilities local_agent(std::optional<std::string> session, bool has_agent = true) {
    auto c = everyday_and_strong();
    c.has_local_agent = has_agent;
    c.active_agent_session_id = std::move(session);
    return c;
}

// The rows pass an id outside the catalogue, which is used without a check, and an empty one,
// which counts as no selection.
UserCapabilities selected(std::string model) {
    auto c = everyday_and_strong();
    c.selected_model = std::move(model);
    return c;
}

// Neighbouring rows mostly differ in one condition. With ids unknown to both lists the first
// catalogue entry is used, and with an empty catalogue a fixed model, whatever the rankings say. A
// selection of blanks in private chat counts as none and gives the general private model. A local
// agent decision still carries a model id, although its reason names the agent.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouteTest,
    testing::Values(
        RouteCase{"everyday_list_for_chat", kChat, everyday_and_strong(), WorkerType::ChatModel, "z-ai/glm-5.1",
                  "Working with GLM 5.1 on your question", std::nullopt},
        RouteCase{"strong_list_for_code", kCode, everyday_and_strong(), WorkerType::ChatModel, "openai/gpt-5.3",
                  "Working with GPT-5.3 on code generation", std::nullopt},
        RouteCase{"strong_list_for_moderate", kDocument, everyday_and_strong(), WorkerType::ChatModel, "openai/gpt-5.3",
                  "Working with GPT-5.3 on document generation", std::nullopt},
        RouteCase{"unknown_id_shown_raw", kChat, catalogue({"acme/x-1", "acme/x-2"}), WorkerType::ChatModel, "acme/x-1",
                  "Working with acme/x-1 on your question", std::nullopt},
        RouteCase{"first_available_named", kChat, catalogue({"openai/gpt-4o"}), WorkerType::ChatModel, "openai/gpt-4o",
                  "Working with GPT-4o on your question", std::nullopt},
        RouteCase{
            "first_ranking_in_catalogue", kChat,
            with_rankings(everyday_and_strong(), {{"acme/off", 0.9}, {"openai/gpt-5.3", 0.8}, {"z-ai/glm-5.1", 0.7}}),
            WorkerType::ChatModel, "openai/gpt-5.3", "Working with GPT-5.3 on your question", std::nullopt},
        RouteCase{"rankings_off_the_catalogue_ignored", kChat,
                  with_rankings(everyday_and_strong(), {{"acme/off", 0.9}}), WorkerType::ChatModel, "z-ai/glm-5.1",
                  "Working with GLM 5.1 on your question", std::nullopt},
        RouteCase{"empty_catalogue_ignores_rankings", kChat, with_rankings(catalogue({}), {{"openai/gpt-5.3", 1.0}}),
                  WorkerType::ChatModel, "arcee-ai/trinity-large-thinking",
                  "Working with arcee-ai/trinity-large-thinking on your question", std::nullopt},
        RouteCase{"selected_model_unchecked", kChat, selected("acme/picked"), WorkerType::ChatModel, "acme/picked",
                  "Working with acme/picked on your question", std::nullopt},
        RouteCase{"empty_selected_model_is_automatic", kChat, selected(""), WorkerType::ChatModel, "z-ai/glm-5.1",
                  "Working with GLM 5.1 on your question", std::nullopt},
        RouteCase{"private_blank_selection", kChat, private_chat("   "), WorkerType::ChatModel,
                  "organization/private-model", "Working with your organization's private models",
                  "tavro-private-models"},
        RouteCase{"private_deployment_model", kChat, private_chat("acme/model-x"), WorkerType::ChatModel,
                  "acme/model-x", "Working with acme/model-x on your question", "tavro-private-models"},
        RouteCase{"private_wins_over_local_agent", kCode, private_chat(std::nullopt), WorkerType::ChatModel,
                  "organization/private-model", "Working with your organization's private models",
                  "tavro-private-models"},
        RouteCase{"local_agent", kCode, local_agent("s1"), WorkerType::LocalAgent, "openai/gpt-5.3",
                  "Working with agent on code generation", std::nullopt},
        RouteCase{"local_agent_needs_a_session", kCode, local_agent(std::nullopt), WorkerType::ChatModel,
                  "openai/gpt-5.3", "Working with GPT-5.3 on code generation", std::nullopt},
        RouteCase{"local_agent_needs_the_flag", kCode, local_agent("s1", false), WorkerType::ChatModel,
                  "openai/gpt-5.3", "Working with GPT-5.3 on code generation", std::nullopt},
        RouteCase{"local_agent_needs_file_access",
                  router_classification("code_generation", TaskComplexity::Moderate, false), local_agent("s1"),
                  WorkerType::ChatModel, "openai/gpt-5.3", "Working with GPT-5.3 on code generation", std::nullopt},
        RouteCase{"skill_type_shown_raw", kSkill, catalogue({"anthropic/claude-haiku-4.5"}), WorkerType::ChatModel,
                  "anthropic/claude-haiku-4.5", "Working with Claude Haiku on skill_execution", std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

// Settings pass through route unchanged, while skill slugs are looked up among the installed
// skills.
TEST(Route, CopiesSettingsAndResolvesSkills) {
    auto capabilities = everyday_and_strong();
    capabilities.reasoning_effort = "high";
    capabilities.project_root = "/work";
    capabilities.provider_sort = "price";
    SkillRef a{"a", "A", "", {}, "/a"};
    // Has the same slug as the skill before it, so the lookup must stop at the first match.
    SkillRef a_again{"a", "A2", "", {}, "/a2"};
    SkillRef b{"b", "B", "", {}, "/b"};
    capabilities.installed_skills = {a, a_again, b};
    // The result follows the order of the requested slugs, not that of the installed skills: "b"
    // comes first, "zz" vanishes and "a" appears twice.
    auto decision = route(router_classification("general_chat", TaskComplexity::Simple, false, {"b", "a", "zz", "a"}),
                          capabilities);
    EXPECT_EQ(decision.reasoning_effort, "high");
    EXPECT_EQ(decision.project_root, "/work");
    EXPECT_EQ(decision.provider_sort, "price");
    // A slug twice resolves to the first skill twice; unknown slugs are skipped.
    EXPECT_THAT(decision.skills, testing::ElementsAre(b, a, a));
}

// The candidates have a fixed order, and the first one not yet tried is returned.
TEST(LargeContextFallback, SkipsTriedModelsByExactId) {
    using List = std::vector<std::string>;
    EXPECT_EQ(get_large_context_fallback(List{}), "google/gemini-3.1-pro-preview");
    EXPECT_EQ(get_large_context_fallback(List{"google/gemini-3.1-pro-preview"}), "google/gemini-3-flash-preview");
    // This id has a hyphen where the candidate has a dot, so it does not count as that candidate.
    EXPECT_EQ(get_large_context_fallback(List{"anthropic/claude-opus-4-6"}), "google/gemini-3.1-pro-preview");
    EXPECT_EQ(get_large_context_fallback(List{"google/gemini-3.1-pro-preview", "google/gemini-3-flash-preview"}),
              "anthropic/claude-opus-4.6");
    // With all three tried there is no fallback left, and callers must expect an empty result.
    EXPECT_EQ(get_large_context_fallback(
                  List{"google/gemini-3.1-pro-preview", "google/gemini-3-flash-preview", "anthropic/claude-opus-4.6"}),
              std::nullopt);
}

// Names come from an exact, case-sensitive table, and an id that is not in it is shown as it is.
TEST(Humanize, LooksUpExactlyAndShowsOthersRaw) {
    // The hyphen and the dot make two different entries with different names, so ids must not be
    // normalised before the lookup.
    EXPECT_EQ(humanize_model_id("anthropic/claude-opus-4-6"), "Claude Opus");
    EXPECT_EQ(humanize_model_id("anthropic/claude-opus-4.6"), "Claude Opus 4.6");
    EXPECT_EQ(humanize_model_id("us.anthropic.claude-opus-4-6-v1"), "Claude Opus 4.6");
    EXPECT_EQ(humanize_model_id("organization/private-model"), "Private Models");
    EXPECT_EQ(humanize_model_id("OPENAI/GPT-5"), "OPENAI/GPT-5");
    EXPECT_EQ(humanize_model_id("anthropic/claude-sonnet-4.5"), "anthropic/claude-sonnet-4.5");
    EXPECT_EQ(humanize_task_type("general_chat"), "your question");
    EXPECT_EQ(humanize_task_type("file_operations"), "file operations");
    // Task types work the same way: one without an entry keeps its underscore.
    EXPECT_EQ(humanize_task_type("skill_execution"), "skill_execution");
}

// ---- Failure texts ----

struct FailureCase {
    std::string_view label;
    std::string text;
    // In the rows an overflow is also reroutable, because another model may have a larger context.
    bool overflow;
    bool reroutable;
    // Kept apart from rerouting: the transport rows are not reroutable.
    bool network;
};

void PrintTo(FailureCase const& c, std::ostream* out) { *out << c.label; }

class FailureTextTest : public testing::TestWithParam<FailureCase> {};

// Asks all three questions of every text, so a change to one check that spills over into another
// group shows up.
TEST_P(FailureTextTest, SortsByTextOnly) {
    auto const& c = GetParam();
    EXPECT_EQ(is_context_overflow_error(c.text), c.overflow);
    EXPECT_EQ(is_reroutable_error(c.text), c.reroutable);
    EXPECT_EQ(is_network_transport_error(c.text), c.network);
}

// Statuses are found as digits anywhere in the text: "14000" contains 400, which makes the failure
// final despite the 502, and "15040" contains 504, which allows rerouting. URLs are taken out
// first, up to the next white space, so port 4001 does not hide the 503 after it. Overflow is
// decided before the status, which is why a 400 with "prompt is too long" can be rerouted.
// Overflow phrases must match in case; transport phrases need not.
INSTANTIATE_TEST_SUITE_P(
    Texts, FailureTextTest,
    testing::Values(FailureCase{"overflow_despite_400", "HTTP 400: prompt is too long", true, true, false},
                    FailureCase{"context_length_exceeded", "error: context_length_exceeded", true, true, false},
                    FailureCase{"maximum_context_length", "exceeds maximum context length of 8k", true, true, false},
                    FailureCase{"overflow_is_case_sensitive", "Prompt Is Too Long", false, false, false},
                    FailureCase{"503", "HTTP 503 Service Unavailable", false, true, false},
                    FailureCase{"429", "HTTP 429 Too Many Requests", false, true, false},
                    FailureCase{"401", "HTTP 401 Unauthorized", false, false, false},
                    FailureCase{"api_key", "Invalid API key", false, false, false},
                    FailureCase{"credits", "Insufficient credits", false, false, false},
                    FailureCase{"14000_holds_400", "took 14000 ms, then HTTP 502", false, false, false},
                    FailureCase{"15040_holds_504", "request 15040 failed", false, true, false},
                    FailureCase{"refusal", "I cannot help with that", false, false, false},
                    // A URL's port or path is no status: URLs are left out of the status test.
                    FailureCase{"port_4001_does_not_make_a_503_final",
                                "upstream at http://127.0.0.1:4001/v1 answered HTTP 503", false, true, false},
                    FailureCase{"port_45031_is_no_503", "bad answer from https://127.0.0.1:45031/chat (gave up)", false,
                                false, false},
                    FailureCase{"path_digits_are_no_status", "no reply at http://h/a/502\tand that is final", false,
                                false, false},
                    FailureCase{"scheme_less_separator_kept", "odd ://x 503", false, true, false},
                    FailureCase{"refused_any_case", "Connection Refused by peer", false, false, true},
                    FailureCase{"timed_out", "operation Timed Out", false, false, true},
                    FailureCase{"dns", "error sending request: dns error: no such host", false, false, true},
                    FailureCase{"broken_pipe", "write: Broken pipe", false, false, true}),
    [](auto const& info) { return std::string(info.param.label); });

// The core HTTP client's own texts for a refused port and an unresolvable host are network
// transport errors, so the retry policy sees them as such. The host's 64-byte label fails in the
// local resolver, before any query leaves the machine.
TEST(FailureText, TheHttpClientsTransportErrorsAreNetworkErrors) {
    // Declared before the client, which runs on its executor and must be gone before it.
    boost::asio::io_context io;
    auto client = test::must(http::HttpClient::create(io.get_executor()));
    // One address fails while connecting, the other while resolving, since a DNS label may have at
    // most 63 bytes.
    std::vector<std::string> const urls{
        fmt::format("http://127.0.0.1:{}/", support::closed_loopback_port()),
        "http://" + std::string(64, 'a') + ".invalid/",
    };
    for (auto const& url : urls) {
        http::Request request;
        request.url = url;
        request.timeout_ms = 10'000;  // a broken client fails the test instead of hanging it
        // Stays empty until the coroutine has finished, which keeps "never completed" apart from
        // "completed with an error".
        std::optional<Result<http::Response>> response;
        // The coroutine refers to the locals of this round, so it has to finish inside io.run
        // below, before they go out of scope.
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { response = co_await client->send(std::move(request)); },
            boost::asio::detached);
        // A context that ran out of work counts as stopped, and run would return at once. Without
        // the restart the second address would never be requested.
        io.restart();
        io.run();
        ASSERT_TRUE(response.has_value());
        // The request itself must fail; a successful response would have no error text to check.
        ASSERT_FALSE(*response) << url;
        EXPECT_TRUE(is_network_transport_error(response->error().message)) << response->error().message;
    }
    // The client goes first, and one more run lets handlers left over from closing it finish while
    // the context still exists.
    client.reset();
    io.restart();
    io.run();
}

// ---- Rerouting over seeded ratings ----

class RerouteTest : public database::test::DatabaseTest {
protected:
    // The messages that rate inserts belong to conversation 'c', so it has to exist before the
    // first rating.
    void SetUp() override {
        db.emplace(open());
        test::must(
            db->execute("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 1, 1)"));
    }
    // Stores one rating, 1 for helpful and 0 for not. A rating refers to a message, so the message
    // is inserted first.
    void rate(std::string const& model, int satisfaction, std::string const& task_type = "code_generation") {
        // Counts up with every call, so several ratings of one model each get their own message:
        // m1, m2 and so on.
        std::string const id = "m" + std::to_string(++m_messages);
        test::must(db->execute(
            "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?1, 'c', 'assistant', '', 1)",
            id));
        test::must(
            db->execute("INSERT INTO eval_signals (message_id, task_type, model_id, worker_type, satisfaction, "
                        "created_at) VALUES (?1, ?2, ?3, 'ChatModel', ?4, 1)",
                        id, task_type, model, satisfaction));
    }
    // Takes the task type from the classification, so the two arguments cannot disagree. The
    // default is the code task, which uses the strong list.
    std::optional<Reroute> reroute(std::vector<std::string> tried, std::vector<std::string> available,
                                   TaskClassification const& classification = kCode) {
        return reroute_on_failure(*db, classification.task_type, tried, available, classification);
    }

    std::optional<database::Db> db;
    int m_messages = 0;
};

// gpt-5.3 has three helpful ratings but was already tried. glm-5.1 has two and a zero that adds
// nothing, so its score is 2. The rating for "research" belongs to another task type and is not
// counted.
TEST_F(RerouteTest, PrefersTheUntriedRatedModelOverATriedOneWithMoreRatings) {
    for (int i = 0; i < 3; ++i)
        rate("openai/gpt-5.3", 1);
    rate("z-ai/glm-5.1", 1);
    rate("z-ai/glm-5.1", 1);
    rate("z-ai/glm-5.1", 0);
    rate("acme/other-type", 1, "research");
    EXPECT_EQ(reroute({"openai/gpt-5.3"}, {"openai/gpt-5.3", "z-ai/glm-5.1", "anthropic/claude-opus-4-6"}),
              (Reroute{"z-ai/glm-5.1", "Rerouted to GLM 5.1 (rated helpful for code generation, score: 2)"}));
}

// One rating is enough to put glm-5.1 ahead of gpt-5.3, the choice the strong list would make.
TEST_F(RerouteTest, TakesTheMostRatedFirstAndReadsRatingsAnew) {
    rate("z-ai/glm-5.1", 1);
    std::vector<std::string> const available{"openai/gpt-5.3", "z-ai/glm-5.1"};
    EXPECT_EQ(reroute({}, available)->model_id, "z-ai/glm-5.1");
    // With two ratings against one the order turns. The second call must see them, so ratings may
    // not be kept from the first call.
    rate("openai/gpt-5.3", 1);
    rate("openai/gpt-5.3", 1);
    EXPECT_EQ(reroute({}, available),
              (Reroute{"openai/gpt-5.3", "Rerouted to GPT-5.3 (rated helpful for code generation, score: 2)"}));
}

// The only rated model is not available and opus was tried, so the strong list decides. The reason
// then has no score.
TEST_F(RerouteTest, PassesOverARatedModelThatIsNotAvailable) {
    rate("acme/gone", 1);
    EXPECT_EQ(reroute({"anthropic/claude-opus-4-6"}, {"anthropic/claude-opus-4-6", "openai/gpt-5.3"}),
              (Reroute{"openai/gpt-5.3", "Rerouted to GPT-5.3 for code generation"}));
}

// Without ratings the preference list comes first, here ahead of acme/a, which stands earlier in
// the catalogue. Only when no listed model is left does the first untried one in catalogue order
// get its turn.
TEST_F(RerouteTest, UsesTheEverydayListForSimpleTasksThenTheFirstUntried) {
    EXPECT_EQ(reroute({}, {"acme/a", "anthropic/claude-haiku-4.5", "openai/gpt-5.3"}, kChat),
              (Reroute{"anthropic/claude-haiku-4.5", "Rerouted to Claude Haiku for your question"}));
    EXPECT_EQ(reroute({"acme/a"}, {"acme/a", "acme/b"}, kChat),
              (Reroute{"acme/b", "Rerouted to acme/b for your question"}));
    EXPECT_EQ(reroute({}, {"acme/a"}, kChat), (Reroute{"acme/a", "Rerouted to acme/a for your question"}));
}

// A good rating does not bring a tried model back, and an empty catalogue gives nothing either.
TEST_F(RerouteTest, GivesNothingWhenEveryAvailableModelWasTried) {
    rate("z-ai/glm-5.1", 1);
    EXPECT_EQ(reroute({"z-ai/glm-5.1", "openai/gpt-5.3"}, {"openai/gpt-5.3", "z-ai/glm-5.1"}), std::nullopt);
    EXPECT_EQ(reroute({}, {}), std::nullopt);
}

// The ratings query fails without its table. That counts as having no ratings, so the strong list
// still picks gpt-5.3 over acme/a, the first in the catalogue.
TEST_F(RerouteTest, ADatabaseWithoutTheTableOnlyLosesTheRatings) {
    test::must(db->execute_batch("DROP TABLE eval_signals"));
    EXPECT_EQ(reroute({}, {"acme/a", "openai/gpt-5.3"}),
              (Reroute{"openai/gpt-5.3", "Rerouted to GPT-5.3 for code generation"}));
}

// The task type contains quotes. As a bound value it equals only the type stored with glm-5.1;
// written into the statement it would end the string early, and the condition after OR could match
// the "research" rating too.
TEST_F(RerouteTest, BindsTheTaskTypeRatherThanWritingItIntoTheStatement) {
    rate("z-ai/glm-5.1", 1, "x' OR '1'='1");
    rate("openai/gpt-5.3", 1, "research");
    auto classification = router_classification("x' OR '1'='1");
    EXPECT_EQ(reroute({}, {"openai/gpt-5.3", "z-ai/glm-5.1"}, classification)->model_id, "z-ai/glm-5.1");
}

}  // namespace
}  // namespace tavro::orchestrator
