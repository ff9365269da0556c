// The gate's decision and approval commands as the page calls them: through the dispatcher, with
// the gate's real file, the conversations in chat.db and the events recorded as the windows get them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/spawn_env.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"
#include "support/database_fixtures.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

using nlohmann::json;

// Handles and bindings are random or long; the shape is what the page relies on.
std::string masked(std::string text) {
    text = std::regex_replace(text, std::regex(R"x(("(dispatchHandle|handle)"):"[^"]+")x"), R"x($1:"<h>")x");
    return std::regex_replace(text, std::regex(R"("binding":"[0-9a-f]{64}")"), R"("binding":"<b>")");
}

class ToolAuthorizationCommands : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            states.put(database::test::open_chat_db(paths.data_dir(),
                                                    "INSERT INTO conversations (id, profile_id, title, created_at) "
                                                    "VALUES ('owned-by-b', 'profile-b', 't', 1);")));
        ASSERT_TRUE(states.put(gate));
    }

    CommandAnswer authorize(std::string conversation, std::string route, std::string publisher, std::string tool,
                            json context = nullptr, json call_args = nullptr, std::string profile = "profile-a") {
        json args{{"profileId", profile},
                  {"route", route},
                  {"publisherSlug", publisher},
                  {"toolName", tool},
                  {"conversationId", conversation}};
        if (!context.is_null()) args["context"] = context;
        if (!call_args.is_null()) args["callArgs"] = call_args;
        return caller.call("authorize_tool_operation", args);
    }
    void must(CommandAnswer const& answer) { ASSERT_TRUE(answer.resolved()) << answer.json; }
    void record(std::string conversation, std::string route, std::string publisher, std::string tool, bool approved) {
        must(caller.call("record_tool_operation_decision", json{{"route", route},
                                                                {"publisherSlug", publisher},
                                                                {"toolName", tool},
                                                                {"conversationId", conversation},
                                                                {"approved", approved}}));
    }
    std::string grant(std::string conversation, json predicates) {
        auto answer = caller.call("grant_capability_lease", json{{"conversationId", conversation},
                                                                 {"label", "l"},
                                                                 {"durationSecs", 3600},
                                                                 {"predicates", predicates},
                                                                 {"budgets", json::object()}});
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.value().value("id", std::string());
    }
    void gate_sql(std::string const& sql) {
        auto db = database::Db::open(paths.data_dir() / "tool_authorization.db");
        ASSERT_TRUE(db) << db.error().message;
        auto done = db->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message << "\n" << sql;
    }
    std::int64_t gate_count(std::string const& sql) {
        auto db = database::Db::open(paths.data_dir() / "tool_authorization.db");
        auto value = db->query_one<std::int64_t>(sql);
        EXPECT_TRUE(value) << value.error().message;
        return value ? *value : -1;
    }
    void pending_receipt(std::string const& id, std::optional<std::string> const& lease_id) {
        gate_sql(
            "INSERT INTO gateway_settlement_receipts (receipt_id, initial_handle_id, lease_id, state, created_at, "
            "updated_at) VALUES ('" +
            id + "', 'h', " + (lease_id ? "'" + *lease_id + "'" : "NULL") + ", 'pending', 'x', 'x')");
    }

    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    StateRegistry states;
    std::shared_ptr<gate::ToolAuthorizationState> gate = gate::ToolAuthorizationState::for_data_dir(paths.data_dir());
    std::unique_ptr<Runtime> runtime = std::move(Runtime::start().value());
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

constexpr char const* kAllowTrusted =
    R"({"decision":"allow","promptKind":null,"operationClass":"trusted-read","description":"","isDestructive":false})";
constexpr char const* kSettling = R"("A previous publisher charge is still settling. Retry after reconciliation.")";

TEST_F(ToolAuthorizationCommands, DecisionTable) {
    struct Case {
        std::string name;
        std::function<void(std::string const&)> setup;
        std::function<CommandAnswer(std::string const&)> call;
        bool resolved;
        std::string answer;
    };
    auto const shell = [this](std::string command) {
        return [this, command](std::string const& c) {
            return authorize(c, "shell", "shell", "run", command.empty() ? json(nullptr) : json{{"command", command}});
        };
    };
    std::vector<Case> const cases{
        {"trusted read without arguments has no handle",
         {},
         [this](auto const& c) { return authorize(c, "tavro", "tavro", "list_projects"); },
         true,
         kAllowTrusted},
        {"trusted read with arguments carries a handle",
         {},
         [this](auto const& c) { return authorize(c, "tavro", "tavro", "list_projects", nullptr, json::object()); },
         true,
         R"({"decision":"allow","promptKind":null,"operationClass":"trusted-read","description":"","isDestructive":false,"handle":"<h>"})"},
        {"a pending receipt of the conversation's lease refuses even a trusted read",
         [this](auto const& c) { pending_receipt("r-" + c, grant(c, json{{"networkHosts", {"a.org"}}})); },
         [this](auto const& c) { return authorize(c, "gateway", "gmail", "list_messages"); }, false, kSettling},
        {"a receipt without a lease does not block", [this](auto const& c) { pending_receipt("r-" + c, std::nullopt); },
         [this](auto const& c) { return authorize(c, "gateway", "gmail", "list_messages"); }, true, kAllowTrusted},
        {"a receipt of another conversation's lease does not block",
         [this](auto const& c) { pending_receipt("r-" + c, grant("other-" + c, json{{"networkHosts", {"a.org"}}})); },
         [this](auto const& c) { return authorize(c, "gateway", "gmail", "list_messages"); }, true, kAllowTrusted},
        {"shell without a command prompts one-shot without a binding",
         {},
         shell(""),
         true,
         R"({"decision":"prompt","promptKind":"one-shot","operationClass":"high-risk","description":"High-risk operation on shell/run","isDestructive":false})"},
        {"shell with a command prompts with its binding",
         {},
         shell("git push"),
         true,
         R"({"decision":"prompt","promptKind":"one-shot","operationClass":"high-risk","description":"High-risk operation on shell/run","isDestructive":false,"binding":"<b>"})"},
        {"a skill whose argv has a number has no binding",
         {},
         [this](auto const& c) {
             return authorize(c, "skill", "skills", "run", nullptr, json{{"skill_slug", "s"}, {"argv", {"a", 1}}});
         },
         true,
         R"({"decision":"prompt","promptKind":"one-shot","operationClass":"high-risk","description":"High-risk operation on skills/run","isDestructive":false})"},
        {"unclassified prompts for the session",
         {},
         [this](auto const& c) { return authorize(c, "gateway", "acme", "frobnicate", nullptr, json::object()); },
         true,
         R"({"decision":"prompt","promptKind":"session","operationClass":"unclassified","description":"Unclassified operation on acme — first use this session","isDestructive":false,"binding":"<b>"})"},
        {"a stored denial answers every route",
         [this](auto const& c) { record(c, "mcp", "acme", "frobnicate", false); },
         [this](auto const& c) { return authorize(c, "gateway", "acme", "frobnicate", nullptr, json::object()); }, true,
         R"({"decision":"deny","promptKind":null,"operationClass":"unclassified","description":"","isDestructive":false})"},
        {"a later grant replaces the denial",
         [this](auto const& c) {
             record(c, "gateway", "acme", "frobnicate", false);
             record(c, "web", "acme", "frobnicate", true);
         },
         [this](auto const& c) { return authorize(c, "gateway", "acme", "frobnicate", nullptr, json::object()); }, true,
         R"({"decision":"allow","promptKind":null,"operationClass":"unclassified","description":"","isDestructive":false,"handle":"<h>"})"},
        {"a covering lease beats a stored denial",
         [this](auto const& c) {
             record(c, "gateway", "acme", "frobnicate", false);
             grant(c, json{{"publisherOps", {{{"publisherSlug", "acme"}, {"allowHighRisk", false}}}}});
         },
         [this](auto const& c) { return authorize(c, "gateway", "acme", "frobnicate", nullptr, json::object()); }, true,
         R"({"decision":"allow","promptKind":null,"operationClass":"unclassified","description":"","isDestructive":false,"handle":"<h>"})"},
        {"an exclusion beats stored grants and policies",
         [this](auto const& c) {
             record(c, "gateway", "acme", "frobnicate", true);
             grant(c, json{{"networkHosts", {"a.org"}}, {"exclusions", {{{"publisherSlug", "acme"}}}}});
         },
         [this](auto const& c) { return authorize(c, "gateway", "acme", "frobnicate", nullptr, json::object()); }, true,
         R"({"decision":"deny","promptKind":null,"operationClass":"unclassified","description":"","isDestructive":false})"},
        {"a web lease matches the host of the URL that is bound, not the page's host",
         [this](auto const& c) { grant(c, json{{"networkHosts", {"example.org"}}}); },
         [this](auto const& c) {
             return authorize(c, "web", "web", "web_fetch", json{{"host", "evil.org"}},
                              json{{"url", "https://Docs.Example.ORG/page"}});
         },
         true,
         R"({"decision":"allow","promptKind":null,"operationClass":"unclassified","description":"","isDestructive":false,"handle":"<h>"})"},
        {"the page's host does not lend its lease to another URL",
         [this](auto const& c) { grant(c, json{{"networkHosts", {"example.org"}}}); },
         [this](auto const& c) {
             return authorize(c, "web", "web", "web_fetch", json{{"host", "example.org"}},
                              json{{"url", "https://evil.org/page"}});
         },
         true,
         R"({"decision":"prompt","promptKind":"session","operationClass":"unclassified","description":"Unclassified operation on web — first use this session","isDestructive":false,"binding":"<b>"})"},
        {"an unknown route fails first",
         {},
         [this](auto const& c) { return authorize(c, "Shell", "shell", "run"); },
         false,
         R"("Unknown tool route: Shell")"},
        {"a fractional cost fails with the reader's text",
         {},
         [this](auto const& c) { return authorize(c, "shell", "shell", "run", json{{"costMicros", 1.5}}); },
         false,
         ""},
    };
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const conversation = "conv-" + std::to_string(index++);
        if (c.setup) c.setup(conversation);
        auto const answer = c.call(conversation);
        EXPECT_EQ(answer.resolved(), c.resolved) << answer.json;
        if (!c.answer.empty()) {
            EXPECT_EQ(masked(answer.json), c.answer);
        }
    }
}

TEST_F(ToolAuthorizationCommands, TheStoredOwnerDecidesAndIsAudited) {
    must(caller.call("create_standing_policy", json{{"profileId", "profile-b"},
                                                    {"input",
                                                     {{"label", "git"},
                                                      {"enabled", true},
                                                      {"maxDurationSecs", 3600},
                                                      {"predicates", {{"commandRules", {{{"program", "git"}}}}}},
                                                      {"budgets", json::object()}}}}));
    auto const answer = authorize("owned-by-b", "shell", "shell", "run", json{{"command", "git status"}});
    must(answer);
    EXPECT_EQ(answer.value().at("decision"), "allow") << answer.json;
    EXPECT_EQ(gate_count("SELECT COUNT(*) FROM authorization_conversation_profiles WHERE conversation_id = "
                         "'owned-by-b' AND profile_id = 'profile-b'"),
              1);
    auto const entries = identity_audit::read_recent(app, "profile-b");
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().event, "tool_authorization_owner_enforced");
    EXPECT_EQ(entries->front().detail, "renderer stamped a different profile than the conversation owner");

    // The same profile writes no entry; a conversation that is not stored keeps the page's profile.
    must(authorize("owned-by-b", "shell", "shell", "run", json{{"command", "git log"}}, nullptr, "profile-b"));
    must(authorize("not-stored", "tavro", "tavro", "list_projects"));
    EXPECT_EQ(identity_audit::read_recent(app, "profile-b")->size(), 1u);
    EXPECT_EQ(gate_count("SELECT COUNT(*) FROM authorization_conversation_profiles WHERE conversation_id = "
                         "'not-stored' AND profile_id = 'profile-a'"),
              1);
}

TEST_F(ToolAuthorizationCommands, AProgramRuleCoversTheFileItsNameFindsOnPathAndNoOtherOfThatName) {
    char const* ours = std::getenv("PATH");
    auto const search = child_search_path(ours ? std::optional<std::string_view>(ours) : std::nullopt);
    ASSERT_TRUE(search);
    auto const git = find_program_on_path("git", *search);
    ASSERT_TRUE(git) << "git is in scripts/debian-packages.txt";
    // Same name, another file; and a link to the real one.
    auto const copy = home.root() / "x" / "git";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(*git, copy);
    auto const link = home.root() / "link" / "git";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(*git, link);
    grant("c", json{{"commandRules", {{{"program", "git"}}}}});
    struct Case {
        std::string command;
        std::string decision;
    };
    std::vector<Case> const cases{
        {"git status", "allow"},
        {git->string() + " status", "allow"},
        {link.string() + " status", "allow"},
        {copy.string() + " status", "prompt"},
        {"./git status", "prompt"},
        {"x/git status", "prompt"},
        {"\\git status", "prompt"},
        {(home.root() / "missing" / "git").string() + " status", "prompt"},
    };
    for (auto const& c : cases) {
        auto answer = authorize("c", "shell", "tavro", "execute_command", json{{"command", c.command}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.value().at("decision"), c.decision) << c.command;
    }
}

TEST_F(ToolAuthorizationCommands, NoProgramRuleCoversALineThatHandsItsProgramCode) {
    json rules = json::array();
    for (auto const* program : {"sh", "bash", "dash", "zsh", "python3", "python3.11", "node", "perl", "ruby", "git"})
        rules.push_back({{"program", program}});
    grant("c", json{{"commandRules", rules}});
    struct Case {
        std::string command;
        std::string decision;
    };
    std::vector<Case> const cases{
        {"sh -c id", "prompt"},
        {"bash -xc id", "prompt"},
        {"dash -e -c id", "prompt"},
        {"zsh '-c' id", "prompt"},
        {"python3 -c print(1)", "prompt"},
        {"python3.11 -Bc print(1)", "prompt"},
        {"python3 -W ignore -c print(1)", "prompt"},
        {"node -e 1", "prompt"},
        {"node --eval=1", "prompt"},
        {"node --print 1", "prompt"},
        {"node -p 1", "prompt"},
        {"perl -pe 1", "prompt"},
        {"perl -E say", "prompt"},
        {"ruby -e 1", "prompt"},
        {"git -c core.sshCommand=x fetch", "prompt"},
        {"git -C repo -c core.pager=x log", "prompt"},
        {"git --config-env=core.pager=X log", "prompt"},
        {"git --exec-path=/tmp/x status", "prompt"},
        {"python3 -$X print(1)", "prompt"},
        {"git $OPT log", "prompt"},
        {"python3 run.py", "allow"},
        {"bash build.sh --check", "allow"},
        {"node server.js", "allow"},
        {"perl tidy.pl", "allow"},
        {"git log -c", "allow"},
        {"git -C repo status", "allow"},
        {"git --no-pager log -p", "allow"},
    };
    for (auto const& c : cases) {
        auto answer = authorize("c", "shell", "tavro", "execute_command", json{{"command", c.command}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.value().at("decision"), c.decision) << c.command;
    }
    // A skill run is matched by its argv the same way.
    auto skill = [&](json argv) {
        auto answer = authorize("c", "skill", "tavro", "run_skill_script", json{{"command", "python3 run.py"}},
                                json{{"skill_slug", "demo"}, {"cwd", home.root().string()}, {"argv", argv}});
        return answer.value().at("decision");
    };
    EXPECT_EQ(skill({"python3", "-c", "import os"}), "prompt");
    EXPECT_EQ(skill({"python3", "run.py"}), "allow");
}

TEST_F(ToolAuthorizationCommands, DecisionsAreStoredOnlyWhereALaterDecisionReadsThem) {
    must(caller.call("list_capability_leases", json{{"conversationId", "c"}}));  // opens the gate's file
    record("c", "shell", "shell", "run", true);
    record("c", "gateway", "gmail", "post_send", true);
    record("session-without-conversation", "gateway", "acme", "frobnicate", false);
    record("gateway-catalog", "gateway", "acme", "frobnicate", false);
    EXPECT_EQ(gate_count("SELECT COUNT(*) FROM tool_decisions"), 0);
    record("c", "mcp", "acme", "frobnicate", true);
    EXPECT_EQ(gate_count("SELECT COUNT(*) FROM tool_decisions"), 1);
    auto const refused = caller.call(
        "record_tool_operation_decision",
        json{
            {"route", "nope"}, {"publisherSlug", "a"}, {"toolName", "b"}, {"conversationId", "c"}, {"approved", true}});
    EXPECT_EQ(refused.json, R"("Unknown tool route: nope")");
}

TEST_F(ToolAuthorizationCommands, ContinuationCommandsAnnounceAfterSuccessOnly) {
    json const requested{{"route", "web"},          {"publisherSlug", "web"},
                         {"toolName", "web_fetch"}, {"operationClass", "unclassified"},
                         {"description", "Fetch"},  {"isDestructive", false},
                         {"host", "a.org"},         {"binding", "b"}};
    auto const first = caller.call("register_approval_continuation",
                                   json{{"conversationId", "c"}, {"requested", requested}, {"ttlSecs", 604800}});
    must(first);
    auto const again =
        caller.call("register_approval_continuation",
                    json{{"conversationId", "c"}, {"requested", requested}, {"scope", nullptr}, {"ttlSecs", 1}});
    must(again);
    EXPECT_EQ(again.value().at("deduplicated"), true);
    EXPECT_EQ(again.value().at("approvalId"), first.value().at("approvalId"));
    EXPECT_EQ(events.events_named("orchestrator://task-execution-state").size(), 2u);

    auto const listed = caller.call("list_pending_approvals", json::object());
    must(listed);
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_FALSE(listed.value()[0].contains("resumeToken"));
    EXPECT_FALSE(listed.value()[0].contains("resolvedAt"));

    auto const id = first.value().at("approvalId").get<std::string>();
    auto const token = first.value().at("resumeToken").get<std::string>();
    auto const wrong = caller.call("resolve_approval_continuation",
                                   json{{"approvalId", id}, {"resumeToken", "x"}, {"decision", "approve"}});
    EXPECT_EQ(wrong.json, R"("Invalid resume token for this approval continuation.")");
    auto const bad_decision = caller.call("resolve_approval_continuation",
                                          json{{"approvalId", id}, {"resumeToken", token}, {"decision", "maybe"}});
    EXPECT_FALSE(bad_decision.resolved());
    EXPECT_EQ(events.events_named("orchestrator://task-execution-state").size(), 2u);

    auto const approved = caller.call("resolve_approval_continuation",
                                      json{{"approvalId", id}, {"resumeToken", token}, {"decision", "approve"}});
    must(approved);
    EXPECT_EQ(masked(approved.json),
              R"({"changed":true,"state":"approved","taskState":"running","dispatchHandle":"<h>"})");
    auto const twice = caller.call("resolve_approval_continuation",
                                   json{{"approvalId", id}, {"resumeToken", token}, {"decision", "approve"}});
    EXPECT_EQ(twice.json, R"({"changed":false,"state":"approved","taskState":"running"})");
    auto const lapse = caller.call("expire_approval_continuation", json{{"approvalId", id}, {"resumeToken", token}});
    EXPECT_EQ(lapse.json, R"({"changed":false,"state":"approved","taskState":"running"})");
    auto const snapshots = events.events_named("orchestrator://task-execution-state");
    ASSERT_EQ(snapshots.size(), 5u);
    EXPECT_EQ(
        snapshots.back().payload,
        R"({"conversationId":"c","state":"running","summary":{"unresolved":0,"approved":1,"denied":0,"skipped":0,"expired":0}})");

    auto const all = caller.call("list_approval_continuations", json{{"conversationId", "c"}});
    must(all);
    ASSERT_EQ(all.value().size(), 1u);
    EXPECT_TRUE(all.value()[0].contains("resolvedAt"));
}

}  // namespace
}  // namespace tavro
