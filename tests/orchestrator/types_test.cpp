/*
 * Checks the two ends of the orchestrate command's data: how its JSON arguments are read, and how
 * its events are written back as JSON. The first part sends whole calls through the command
 * dispatcher and compares the exact rejection text, since even well-read arguments stop at a state
 * that is not registered. The next part reads capabilities directly and looks at the defaults
 * filled in. The last part compares written events as text, because the order of members and the
 * choice between null and leaving a member out are part of what is fixed here.
 */
#include "orchestrator/types.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::orchestrator {
namespace {

using nlohmann::json;

// The smallest object the reader accepts. Each call builds a new one, so a case may add or erase
// members freely.
json orchestrate_required_capabilities() {
    return json{{"has_local_agent", false},
                {"available_models", json::array()},
                {"available_tools", json::array()},
                {"installed_skills", json::array()}};
}

// The object is taken by value, so the change goes to a copy and the result can be nested directly
// in a table row. A key that exists already is replaced.
json capabilities_with(json object, std::string const& key, json value) {
    object[key] = std::move(value);
    return object;
}

// All five members are filled in, so a case can erase one and know that its absence alone causes
// the error.
json skill_record(std::string const& slug) {
    return json{{"slug", slug}, {"name", slug}, {"description", ""}, {"tags", json::array()}, {"path", "/s/SKILL.md"}};
}

// ---- The orchestrate row's arguments, through the headless call path ----

class OrchestrateArgumentsTest : public testing::Test {
protected:
    ::tavro::test::TempAppData home;
    ::tavro::AppPaths paths = home.paths();
    ::tavro::StoreFiles stores{paths.data_dir()};
    ::tavro::test::RecordingEmitter events;
    ::tavro::StateRegistry states;
    // The app handle below keeps pointers to this runtime and to the members above it. Members are
    // built in declaration order and destroyed in reverse, so whatever app points to must be
    // declared before it, and app before the dispatcher that is built from it. Nothing is
    // registered in states, which decides the answer for accepted arguments.
    std::unique_ptr<::tavro::Runtime> runtime = ::tavro::test::must(::tavro::Runtime::start());
    ::tavro::AppHandle app{::tavro::AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    ::tavro::CommandDispatcher dispatcher{::tavro::command_table(), app};
    ::tavro::HeadlessCaller caller{dispatcher};
};

// One table row: the two arguments that vary and the exact text expected. The other four arguments
// are the same for all rows and come from the test body.
struct ArgumentsCase {
    std::string_view label;
    json capabilities;
    json images;
    std::string answer;  // the rejection text
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(ArgumentsCase const& c, std::ostream* out) { *out << c.label; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class OrchestrateArgumentsCaseTest : public OrchestrateArgumentsTest,
                                     public testing::WithParamInterface<ArgumentsCase> {};

// Arguments that read well reach the handler, which here finds no run table.
constexpr std::string_view kOrchestrateAccepted = "state not registered: tavro::orchestrator::OrchestratorState";

TEST_P(OrchestrateArgumentsCaseTest, AnswersExactly) {
    auto const& c = GetParam();
    // All six keys are present in each row, so a rejection comes from the content of capabilities
    // or images and not from a missing argument.
    json arguments{{"conversationId", "c1"},   {"assistantMessageId", "m1"},     {"prompt", "hi"},
                   {"history", json::array()}, {"capabilities", c.capabilities}, {"images", c.images}};
    auto answer = caller.call("orchestrate", arguments);
    // Accepted arguments end in a rejection as well, since the handler asks for a state that was
    // not registered. The text is therefore what tells arguments that were read well from
    // arguments that were refused.
    EXPECT_FALSE(answer.resolved());
    EXPECT_EQ(answer.value(), json(c.answer));
    // Refused before any work: nothing stored, nothing sent.
    EXPECT_TRUE(events.events().empty());
    EXPECT_FALSE(std::filesystem::exists(paths.data_dir() / "chat.db"));
}

// The call path puts the argument and command names in front of the reader's own message; rows
// pass in the latter alone.
std::string orchestrate_bad_capabilities(std::string_view why) {
    return "invalid args `capabilities` for command `orchestrate`: " + std::string(why);
}

// Null is treated by the kind of member. The optional selected_model takes null as absent, while
// force_private_chat and tool_definitions may be left out but reject null. A policy may be
// partial, yet null for the policy or for its sandbox_mode is an error. A ranking must be an array
// of exactly two, text and number: one element, three elements and an object each get their own
// message. Keys are matched as written, so camelCase names do not count and has_local_agent is
// reported missing.
INSTANTIATE_TEST_SUITE_P(
    Table, OrchestrateArgumentsCaseTest,
    testing::Values(
        ArgumentsCase{"four_required_members_alone", orchestrate_required_capabilities(), json::array(),
                      std::string(kOrchestrateAccepted)},
        ArgumentsCase{"has_local_agent_missing",
                      [] {
                          // erase works in place and returns a count, not the object, so a lambda
                          // is needed to produce the shortened object inside the table.
                          auto c = orchestrate_required_capabilities();
                          c.erase("has_local_agent");
                          return c;
                      }(),
                      json::array(), orchestrate_bad_capabilities("missing field `has_local_agent`")},
        ArgumentsCase{"camel_case_keys_are_ignored",
                      json{{"hasLocalAgent", false},
                           {"availableModels", json::array()},
                           {"availableTools", json::array()},
                           {"installedSkills", json::array()}},
                      json::array(), orchestrate_bad_capabilities("missing field `has_local_agent`")},
        ArgumentsCase{"selected_model_null_is_absent",
                      capabilities_with(orchestrate_required_capabilities(), "selected_model", nullptr), json::array(),
                      std::string(kOrchestrateAccepted)},
        ArgumentsCase{"force_private_chat_null_is_a_type_error",
                      capabilities_with(orchestrate_required_capabilities(), "force_private_chat", nullptr),
                      json::array(), orchestrate_bad_capabilities("invalid type: null, expected a boolean")},
        ArgumentsCase{"tool_definitions_null_is_a_type_error",
                      capabilities_with(orchestrate_required_capabilities(), "tool_definitions", nullptr),
                      json::array(), orchestrate_bad_capabilities("invalid type: null, expected a sequence")},
        ArgumentsCase{"policy_with_network_off",
                      capabilities_with(orchestrate_required_capabilities(), "effective_agent_policy",
                                        json{{"network_enabled", false}}),
                      json::array(), std::string(kOrchestrateAccepted)},
        ArgumentsCase{"policy_member_null",
                      capabilities_with(orchestrate_required_capabilities(), "effective_agent_policy",
                                        json{{"sandbox_mode", nullptr}}),
                      json::array(), orchestrate_bad_capabilities("invalid type: null, expected a string")},
        ArgumentsCase{
            "policy_null", capabilities_with(orchestrate_required_capabilities(), "effective_agent_policy", nullptr),
            json::array(), orchestrate_bad_capabilities("invalid type: null, expected struct EffectiveAgentPolicy")},
        ArgumentsCase{"rankings_pair",
                      capabilities_with(orchestrate_required_capabilities(), "model_rankings",
                                        json::parse(R"([["openai/gpt-5.3", 0.8]])")),
                      json::array(), std::string(kOrchestrateAccepted)},
        ArgumentsCase{"rankings_one_element",
                      capabilities_with(orchestrate_required_capabilities(), "model_rankings",
                                        json::parse(R"([["openai/gpt-5.3"]])")),
                      json::array(), orchestrate_bad_capabilities("invalid length 1, expected a tuple of size 2")},
        ArgumentsCase{"rankings_score_text",
                      capabilities_with(orchestrate_required_capabilities(), "model_rankings",
                                        json::parse(R"([["openai/gpt-5.3", "high"]])")),
                      json::array(), orchestrate_bad_capabilities("invalid type: string \"high\", expected f64")},
        ArgumentsCase{
            "rankings_three_elements",
            capabilities_with(orchestrate_required_capabilities(), "model_rankings", json::parse(R"([["a", 1, 2]])")),
            json::array(), orchestrate_bad_capabilities("invalid length 3, expected fewer elements in array")},
        ArgumentsCase{
            "rankings_object",
            capabilities_with(orchestrate_required_capabilities(), "model_rankings", json::parse(R"([{"a": 1}])")),
            json::array(), orchestrate_bad_capabilities("invalid type: map, expected a tuple of size 2")},
        ArgumentsCase{"skill_without_tags",
                      capabilities_with(orchestrate_required_capabilities(), "installed_skills",
                                        [] {
                                            auto s = skill_record("deploy");
                                            // The next row shows that an empty list is enough, so
                                            // tags must be present but may hold nothing.
                                            s.erase("tags");
                                            return json::array({s});
                                        }()),
                      json::array(), orchestrate_bad_capabilities("missing field `tags`")},
        ArgumentsCase{"skill_with_empty_tags",
                      capabilities_with(orchestrate_required_capabilities(), "installed_skills",
                                        json::array({skill_record("deploy")})),
                      json::array(), std::string(kOrchestrateAccepted)},
        ArgumentsCase{"capabilities_not_an_object", json("all"), json::array(),
                      orchestrate_bad_capabilities("invalid type: string \"all\", expected struct UserCapabilities")},
        ArgumentsCase{"image_without_base64", orchestrate_required_capabilities(),
                      json::parse(R"([{"name": "a.png", "mime_type": "image/png"}])"),
                      "invalid args `images` for command `orchestrate`: missing field `base64`"},
        ArgumentsCase{"image_complete", orchestrate_required_capabilities(),
                      json::parse(R"([{"name": "a.png", "mime_type": "image/png", "base64": "AA=="}])"),
                      std::string(kOrchestrateAccepted)},
        ArgumentsCase{"images_not_an_array", orchestrate_required_capabilities(), json::object(),
                      "invalid args `images` for command `orchestrate`: invalid type: map, expected a sequence"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(OrchestrateArgumentsTest, AnAbsentArgumentNamesItsKey) {
    json arguments{{"conversationId", "c1"},
                   {"assistantMessageId", "m1"},
                   {"prompt", "hi"},
                   {"history", json::array()},
                   {"capabilities", orchestrate_required_capabilities()}};
    auto answer = caller.call("orchestrate", arguments);
    // images is left out altogether here. The prefix is the same as for a malformed value, but the
    // rest names the missing key instead of a type or field.
    EXPECT_EQ(answer.value(),
              json("invalid args `images` for command `orchestrate`: command orchestrate missing required key images"));
    EXPECT_TRUE(events.events().empty());
}

// ---- What the reader fills in ----

TEST(UserCapabilitiesReader, TakesEveryDefaultBesideTheFourRequiredMembers) {
    // Absent optional members become nullopt, absent lists are empty and the absent flag is false.
    // The policy is different: it gets a filled default record, checked in the last expectation.
    auto read = ::tavro::test::must(::tavro::read_value<UserCapabilities>(orchestrate_required_capabilities()));
    EXPECT_FALSE(read.has_local_agent);
    EXPECT_EQ(read.agent_type, std::nullopt);
    EXPECT_EQ(read.active_agent_session_id, std::nullopt);
    EXPECT_EQ(read.selected_model, std::nullopt);
    EXPECT_FALSE(read.force_private_chat);
    EXPECT_EQ(read.private_chat_deployment_id, std::nullopt);
    EXPECT_TRUE(read.tool_definitions.empty());
    EXPECT_TRUE(read.model_rankings.empty());
    EXPECT_EQ(read.reasoning_effort, std::nullopt);
    EXPECT_EQ(read.provider_sort, std::nullopt);
    EXPECT_EQ(read.project_root, std::nullopt);
    // The fourth field is network_enabled, as the next test shows by switching it off; by default
    // it is on.
    EXPECT_EQ(read.effective_agent_policy, (EffectiveAgentPolicy{"workspace-write", "on-request", true, true}));
}

TEST(UserCapabilitiesReader, ReadsEveryMemberAsThePageSendsIt) {
    // Two details go beyond plain copying: unknown_member is ignored without an error, and the
    // score written as the integer 1 is read as the double 1.0.
    auto page = json::parse(R"({
        "has_local_agent": true, "agent_type": "codex", "active_agent_session_id": "s1",
        "selected_model": "openai/gpt-5.3", "force_private_chat": true, "private_chat_deployment_id": "d1",
        "available_models": ["a", "b"], "available_tools": ["read_file"],
        "tool_definitions": [{"type": "function", "function": {"name": "read_file"}}],
        "installed_skills": [{"slug": "s", "name": "S", "description": "", "tags": ["t"], "path": "/p"}],
        "model_rankings": [["b", 0.8], ["a", 1]],
        "reasoning_effort": "high", "provider_sort": "price", "project_root": "/work",
        "effective_agent_policy": {"network_enabled": false},
        "unknown_member": 1})");
    auto read = ::tavro::test::must(::tavro::read_value<UserCapabilities>(page));
    EXPECT_TRUE(read.has_local_agent);
    EXPECT_EQ(read.agent_type, "codex");
    EXPECT_EQ(read.active_agent_session_id, "s1");
    EXPECT_EQ(read.selected_model, "openai/gpt-5.3");
    EXPECT_TRUE(read.force_private_chat);
    EXPECT_EQ(read.private_chat_deployment_id, "d1");
    EXPECT_THAT(read.available_models, testing::ElementsAre("a", "b"));
    EXPECT_THAT(read.available_tools, testing::ElementsAre("read_file"));
    ASSERT_EQ(read.tool_definitions.size(), 1u);
    EXPECT_EQ(read.tool_definitions[0]["function"]["name"], "read_file");
    ASSERT_EQ(read.installed_skills.size(), 1u);
    EXPECT_EQ(read.installed_skills[0], (SkillRef{"s", "S", "", {"t"}, "/p"}));
    // The pairs keep the order of the input; they are not sorted by name or with the best score
    // first.
    EXPECT_THAT(read.model_rankings, testing::ElementsAre(std::pair<std::string, double>{"b", 0.8},
                                                          std::pair<std::string, double>{"a", 1.0}));
    EXPECT_EQ(read.reasoning_effort, "high");
    EXPECT_EQ(read.provider_sort, "price");
    EXPECT_EQ(read.project_root, "/work");
    // A partial policy overrides the member it names, and the other three keep their defaults.
    EXPECT_EQ(read.effective_agent_policy, (EffectiveAgentPolicy{"workspace-write", "on-request", true, false}));
}

TEST(UserCapabilitiesReader, EmptyPolicyObjectIsTheDefaultRecord) {
    auto read = ::tavro::test::must(::tavro::read_value<UserCapabilities>(
        capabilities_with(orchestrate_required_capabilities(), "effective_agent_policy", json::object())));
    // An empty object gives the same record as an absent member, whereas null is refused in the
    // table above.
    EXPECT_EQ(read.effective_agent_policy, EffectiveAgentPolicy{});
}

TEST(UserCapabilitiesReader, AcceptsThePositionalForm) {
    // A record may also arrive as an array of its members in declared order, without keys.
    auto skill_row = ::tavro::test::must(::tavro::read_value<SkillRef>(json::parse(R"(["s", "S", "d", ["t"], "/p"])")));
    EXPECT_EQ(skill_row, (SkillRef{"s", "S", "d", {"t"}, "/p"}));
    // Ten elements are enough: they end with the three empty lists, and the members after them,
    // the policy among them, take their defaults. Null fills the place of an absent optional
    // member, because a position cannot be skipped.
    auto capabilities = ::tavro::test::must(::tavro::read_value<UserCapabilities>(
        json::parse(R"([true, null, "s1", null, false, null, ["m"], [], [], []])")));
    EXPECT_TRUE(capabilities.has_local_agent);
    EXPECT_EQ(capabilities.active_agent_session_id, "s1");
    EXPECT_THAT(capabilities.available_models, testing::ElementsAre("m"));
    EXPECT_EQ(capabilities.effective_agent_policy, EffectiveAgentPolicy{});
}

TEST(UserCapabilitiesReader, CopiesDeeply) {
    auto original = ::tavro::test::must(::tavro::read_value<UserCapabilities>(capabilities_with(
        orchestrate_required_capabilities(), "tool_definitions", json::parse(R"([{"function": {"name": "a"}}])"))));
    UserCapabilities copy = original;
    copy.model_rankings.emplace_back("m", 1.0);
    // The definitions are json values, which own their contents, so a change deep inside the copy
    // must not reach the original.
    copy.tool_definitions[0]["function"]["name"] = "b";
    EXPECT_TRUE(original.model_rankings.empty());
    EXPECT_EQ(original.tool_definitions[0]["function"]["name"], "a");
}

// ---- Events, byte for byte ----

struct GoldenCase {
    // The label also becomes the test name, so it must be unique and may hold letters, digits and
    // underscores only.
    std::string_view label;
    // Can hold any of the event kinds in the table; each row passes a concrete event that converts
    // to it.
    WorkerEvent event;
    std::string_view text;
};

void PrintTo(GoldenCase const& c, std::ostream* out) { *out << c.label; }

class WorkerEventGoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(WorkerEventGoldenTest, WritesTypeFirstThenTheMembersInOrder) {
    auto const& c = GetParam();
    // The comparison is on text, not on parsed JSON. A plain nlohmann json sorts its keys, which
    // would put text before type, so the ordered form is needed to keep the declared order.
    EXPECT_EQ(::tavro::write_json(to_ordered_json(c.event)), c.text);
}

// Absent values are written in two ways, depending on the member. tool_call_id of a diff and
// thinking of a complete event appear as null, while cost, rlm_steps and available_balance_atomic
// are left out. A whole cost is written as 1.0, not 1. The arguments of a tool call are a string
// that holds JSON, so the inner quotes come out escaped.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkerEventGoldenTest,
    testing::Values(
        GoldenCase{"content", ContentEvent{"Hello"}, R"({"type":"content","text":"Hello"})"},
        GoldenCase{"thinking", ThinkingEvent{"hmm"}, R"({"type":"thinking","text":"hmm"})"},
        GoldenCase{
            "tool_call", ToolCallEvent{"c1", "read_file", R"({"path":"a"})", "Read a"},
            R"({"type":"tool_call","tool_call_id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}","title":"Read a"})"},
        GoldenCase{"tool_result", ToolResultEvent{"c1", "ok", true},
                   R"({"type":"tool_result","tool_call_id":"c1","content":"ok","is_error":true})"},
        GoldenCase{"diff_without_call", DiffEvent{"a.txt", "x", "y", std::nullopt},
                   R"({"type":"diff","path":"a.txt","old_text":"x","new_text":"y","tool_call_id":null})"},
        GoldenCase{"diff_with_call", DiffEvent{"a.txt", "x", "y", "c2"},
                   R"({"type":"diff","path":"a.txt","old_text":"x","new_text":"y","tool_call_id":"c2"})"},
        GoldenCase{"complete_without_cost_and_steps", CompleteEvent{"Done", std::nullopt, std::nullopt, std::nullopt},
                   R"({"type":"complete","final_content":"Done","thinking":null})"},
        GoldenCase{"complete_with_everything", CompleteEvent{"Done", "t", 0.25, "[]"},
                   R"({"type":"complete","final_content":"Done","thinking":"t","cost":0.25,"rlm_steps":"[]"})"},
        GoldenCase{"complete_with_a_whole_cost", CompleteEvent{"Done", std::nullopt, 1.0, std::nullopt},
                   R"({"type":"complete","final_content":"Done","thinking":null,"cost":1.0})"},
        GoldenCase{"error", ErrorEvent{"boom"}, R"({"type":"error","message":"boom"})"},
        GoldenCase{"failure_without_cost", FailureEvent{"m", true, std::nullopt},
                   R"({"type":"failure","message":"m","retryable":true})"},
        GoldenCase{"failure_with_cost", FailureEvent{"m", false, 0.5},
                   R"({"type":"failure","message":"m","retryable":false,"cost":0.5})"},
        GoldenCase{"failure_with_a_balance", FailureEvent{"m", false, std::nullopt, "1500"},
                   R"({"type":"failure","message":"m","retryable":false,"available_balance_atomic":"1500"})"},
        GoldenCase{"reroute", RerouteEvent{"a", "b", "why"},
                   R"({"type":"reroute","from_model":"a","to_model":"b","reason":"why"})"},
        GoldenCase{"rlm_start", RlmStartEvent{3}, R"({"type":"rlm_start","chunk_count":3})"},
        GoldenCase{"rlm_chunk_complete", RlmChunkCompleteEvent{0, 3, "s"},
                   R"({"type":"rlm_chunk_complete","index":0,"total":3,"summary":"s"})"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(OrchestratorEvents, SingleTaskEventHasNoSubtaskMember) {
    // An absent subtask_id is left out, not written as null; once set, it comes last.
    OrchestratorEvent event{"c1", ContentEvent{"Hi"}, std::nullopt};
    EXPECT_EQ(::tavro::write_json(to_ordered_json(event)),
              R"({"conversation_id":"c1","worker_event":{"type":"content","text":"Hi"}})");
    event.subtask_id = "s1";
    EXPECT_EQ(::tavro::write_json(to_ordered_json(event)),
              R"({"conversation_id":"c1","worker_event":{"type":"content","text":"Hi"},"subtask_id":"s1"})");
}

TEST(OrchestratorEvents, TransitionKeepsItsOrder) {
    EXPECT_EQ(::tavro::write_json(to_ordered_json(TransitionEvent{"c1", "openai/gpt-5.3", "Working with GPT-5.3"})),
              R"({"conversation_id":"c1","model_name":"openai/gpt-5.3","task_description":"Working with GPT-5.3"})");
}

TEST(OrchestratorEvents, RecordedEmitsKeepTheDeclaredOrder) {
    ::tavro::test::RecordingEmitter events;
    std::vector<json> heard;
    // The listener gets a json value and is checked for content alone. The emitter's own record is
    // text, and that is where the member order is checked.
    auto subscription =
        events.listen(std::string(kOrchestratorEventName), [&](json const& payload) { heard.push_back(payload); });
    ASSERT_TRUE(emit_orchestrator_event(
        events,
        OrchestratorEvent{"c1", CompleteEvent{"Done", std::nullopt, std::nullopt, std::nullopt}, std::nullopt}));
    ASSERT_TRUE(emit_transition_event(events, TransitionEvent{"c1", "m", "Working"}));
    auto recorded = events.events();
    // Both emits are recorded in the order they were made, each under its own event name.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].name, "orchestrator://event");
    EXPECT_EQ(recorded[0].payload,
              R"({"conversation_id":"c1","worker_event":{"type":"complete","final_content":"Done","thinking":null}})");
    EXPECT_EQ(recorded[1].name, "orchestrator://transition");
    EXPECT_EQ(recorded[1].payload, R"({"conversation_id":"c1","model_name":"m","task_description":"Working"})");
    // The listener was registered for one of the two names, so the transition does not reach it.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["worker_event"]["final_content"], "Done");
}

TEST(TaskExecutionStates, AreWrittenAsOneString) {
    struct Row {
        TaskExecutionState state;
        std::string_view text;
    };
    for (auto const& row : {Row{TaskExecutionState::Running, R"("running")"},
                            Row{TaskExecutionState::RunningWithBlockedActions, R"("running_with_blocked_actions")"},
                            Row{TaskExecutionState::WaitingForApproval, R"("waiting_for_approval")"},
                            Row{TaskExecutionState::ApprovalDenied, R"("approval_denied")"},
                            Row{TaskExecutionState::ApprovalExpired, R"("approval_expired")"},
                            Row{TaskExecutionState::ActionSkipped, R"("action_skipped")"}}) {
        // The assignment goes through the enum's own conversion to json; without one, nlohmann
        // json would store the underlying integer. The expected texts include the quotes, as each
        // state is a bare JSON string.
        json written = row.state;
        EXPECT_EQ(::tavro::write_json(written), row.text);
    }
}

TEST(WorkerTypes, HaveTheirTextFormsAndIds) {
    // Each worker type has two separate texts, and the id cannot be derived from the other one:
    // LocalAgent has the id local_provider_agent, not local_agent.
    EXPECT_EQ(worker_type_text(WorkerType::ChatModel), "ChatModel");
    EXPECT_EQ(worker_type_text(WorkerType::CloudAgent), "CloudAgent");
    EXPECT_EQ(worker_type_text(WorkerType::LocalAgent), "LocalAgent");
    EXPECT_EQ(worker_type_text(WorkerType::McpPublisher), "McpPublisher");
    EXPECT_EQ(worker_id(WorkerType::ChatModel), "chat_model");
    EXPECT_EQ(worker_id(WorkerType::CloudAgent), "cloud_agent");
    EXPECT_EQ(worker_id(WorkerType::LocalAgent), "local_provider_agent");
    EXPECT_EQ(worker_id(WorkerType::McpPublisher), "mcp_publisher");
}

}  // namespace
}  // namespace tavro::orchestrator
