// Rebinding a conversation to another provider: the column rules of the conversation row, the
// binding row and its snake_case reply, the optimistic check, unknown threads, two connections
// switching at once, and a COMMIT that fails on the shared connection.
#include <future>
#include <optional>
#include <string>
#include <tuple>

#include "agent_threads/agent_thread_fixture.hpp"
#include "agent_threads/thread_provider.hpp"

namespace tavro::agent_threads::test {
namespace {

// The text names one thread id, so it fits only refusals on kThreadA. The tests compare the whole
// string, so any change of wording in the reply must be made here too.
constexpr char const* kStaleText =
    "stale runtime binding for thread 11111111-1111-4111-8111-111111111111: another window changed the provider; "
    "refresh and retry";

// The tests drive the switch through its command and then read the result back twice: from the
// reply, and from the database with columns() and binding_rows(). A reply that looks right over a
// wrongly written row therefore still fails.
class ThreadProviderTest : public AgentThreadTest {
protected:
    // All six keys are sent every time, with JSON null for what a test leaves out. Mind the
    // positions: the expected stamp is the fourth argument and the bootstrap context the fifth,
    // the reverse of their order in the object.
    json switch_args(std::string const& provider, json model = nullptr, json cwd = nullptr, json expected = nullptr,
                     json bootstrap = nullptr, std::string const& thread = kThreadA) {
        return json{{"threadId", thread}, {"targetProvider", provider},    {"targetModel", model},
                    {"targetCwd", cwd},   {"bootstrapContext", bootstrap}, {"expectedUpdatedAt", expected}};
    }
    // "kind|agent_type|agent_session_id|agent_model_id|agent_permission_mode|agent_cwd|selected_provider|selected_model"
    std::string columns(std::string const& id = kThreadA) {
        // NULL prints as "-" while an empty string prints as nothing between the bars, so the two
        // stay distinct in a comparison.
        return must(pool->with_connection([&](database::Db& db) -> Result<std::string> {
            using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                                   std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                   std::optional<std::string>, std::optional<std::string>>;
            // The tuple is filled by position, so its types, the SELECT list and the format in the
            // comment above must change together.
            auto const row = TRY(db.query_one<Row>(
                "SELECT kind, agent_type, agent_session_id, agent_model_id, agent_permission_mode, agent_cwd, "
                "selected_provider, selected_model FROM conversations WHERE id = ?1",
                id));
            std::string out;
            std::apply(
                [&out](auto const& kind, auto const&... rest) {
                    // The kind goes first without a bar. The comma fold then runs left to right,
                    // which keeps the column order: "chat", then "|-", and so on.
                    out = kind;
                    ((out += "|" + rest.value_or("-")), ...);
                },
                row);
            return out;
        }));
    }
    // Counts the rows of all threads, so 0 proves that a refused switch left no binding behind
    // under another id either.
    std::int64_t binding_rows() { return scalar<std::int64_t>("SELECT COUNT(*) FROM provider_session_runtime"); }
};

// The conversation before the switch, the switch, the columns after it.
struct ColumnCase {
    char const* name;
    // Pasted unquoted into an UPDATE ... SET, so it must be valid SQL with its own quotes. Columns
    // it doesn't name keep what create_chat gave them.
    char const* before;  // SQL assignments on the chat row
    char const* provider;
    json model;
    json cwd;
    // Written in the format of columns().
    char const* after;
};

TEST_F(ThreadProviderTest, ConversationColumnsFollowTheTarget) {
    // In the first case the provider changes, so 'old' and 'plan' are cleared, yet selected_model
    // stays 'm1' because no model was given. In the second the agent stays codex, so 'gpt', 'plan'
    // and '/w' survive and only the session id goes.
    ColumnCase const cases[] = {
        {"chat to an agent without a model clears the other provider's settings",
         "selected_provider = 'tavro', selected_model = 'm1', agent_model_id = 'old', agent_permission_mode = 'plan', "
         "agent_session_id = 's'",
         "codex", nullptr, "/p", "agent|codex|-|-|-|/p|codex|m1"},
        {"the same agent without a model keeps model, mode and folder",
         "kind = 'agent', agent_type = 'codex', selected_provider = 'codex', agent_model_id = 'gpt', "
         "agent_permission_mode = 'plan', agent_cwd = '/w', agent_session_id = 's'",
         "codex", nullptr, nullptr, "agent|codex|-|gpt|plan|/w|codex|-"},
        {"a given model replaces the agent model and the selected model",
         "kind = 'agent', agent_type = 'codex', selected_provider = 'codex', agent_model_id = 'gpt', "
         "selected_model = 'x'",
         "claude-code", "opus", nullptr, "agent|claude-code|-|opus|-|-|claude-code|opus"},
        {"agent to chat clears every agent column",
         "kind = 'agent', agent_type = 'codex', selected_provider = 'codex', agent_model_id = 'gpt', "
         "agent_permission_mode = 'plan', agent_cwd = '/w', agent_session_id = 's', selected_model = 'gpt'",
         "tavro", "m2", "/ignored", "chat|-|-|-|-|-|tavro|m2"},
        {"a capital letter is a chat provider, stored as given", "selected_provider = 'tavro'", "Codex", nullptr,
         nullptr, "chat|-|-|-|-|-|Codex|-"},
        {"a surrounding space is a chat provider, stored as given", "selected_provider = 'tavro'", " codex", nullptr,
         nullptr, "chat|-|-|-|-|-| codex|-"},
        {"each of the paired types is an agent", "selected_provider = 'tavro'", "planner-runner", nullptr, nullptr,
         "agent|planner-runner|-|-|-|-|planner-runner|-"},
        {"lmstudio is an agent", "selected_provider = 'tavro'", "lmstudio", nullptr, "/q",
         "agent|lmstudio|-|-|-|/q|lmstudio|-"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh row. Without this, the 'm1' left by the first case would show up
        // in the second, which expects "-" as its selected model.
        exec("DELETE FROM conversations");
        create_chat(kThreadA);
        exec(std::string("UPDATE conversations SET ") + c.before + " WHERE id = '" + kThreadA + "'");
        // No expected stamp is passed, so the optimistic check can't interfere with these cases.
        json const reply = resolve("switch_thread_provider", switch_args(c.provider, c.model, c.cwd));
        EXPECT_EQ(columns(), c.after);
        EXPECT_EQ(reply["provider"], c.provider);
    }
}

TEST_F(ThreadProviderTest, TheBindingRowIsReplacedWholeAndAnsweredInSnakeCase) {
    create_chat(kThreadA);
    // A thread without a binding answers null and is not an error.
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}}), nullptr);

    json const first = resolve("switch_thread_provider", switch_args("codex", "gpt-5", "/p", nullptr, "context"));
    // Comparing the dumped text pins the spelling and order of the keys and the explicit nulls,
    // which a comparison of values would miss.
    EXPECT_EQ(first.dump(), R"({"thread_id":")" + std::string(kThreadA) +
                                R"(","provider":"codex","model":"gpt-5","native_session_id":null,)"
                                R"("resume_cursor_json":null,"status":"active","bootstrap_context":"context",)"
                                R"("updated_at":)" +
                                std::to_string(kStartMs) + "}");
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}}), first);

    // Whatever the runtime wrote meanwhile, the next switch resets it; no model clears the model,
    // while the conversation's selected model keeps the earlier one.
    exec("UPDATE provider_session_runtime SET native_session_id = 'n', resume_cursor_json = '{}', status = 'idle'");
    // Moves the clock so that the second stamp can be told from the first.
    clock.advance_ms(5);
    // The stamp still matches because the raw UPDATE above left updated_at alone.
    json const second = resolve("switch_thread_provider", switch_args("codex", nullptr, nullptr, kStartMs));
    EXPECT_EQ(second["model"], nullptr);
    EXPECT_EQ(second["native_session_id"], nullptr);
    EXPECT_EQ(second["resume_cursor_json"], nullptr);
    EXPECT_EQ(second["status"], "active");
    EXPECT_EQ(second["bootstrap_context"], nullptr);
    EXPECT_EQ(second["updated_at"], kStartMs + 5);
    // The folder '/p' also survives, since the agent is the same and no new folder was given.
    EXPECT_EQ(columns(), "agent|codex|-|gpt-5|-|/p|codex|gpt-5");
    EXPECT_EQ(binding_rows(), 1);
}

TEST_F(ThreadProviderTest, EverySwitchMarksTheConversationForSync) {
    create_chat(kThreadA);
    exec("UPDATE conversations SET deleted_at = 5");
    // Read after the raw UPDATE, so that only the switch itself can account for the difference.
    std::string const before = sync_state(kThreadA);
    resolve("switch_thread_provider", switch_args("codex"));
    // stoi stops at the bar, so a state of "1|upsert" gives 1 and the switch must leave
    // "2|upsert".
    EXPECT_EQ(sync_state(kThreadA), std::to_string(std::stoi(before) + 1) + "|upsert");
    EXPECT_EQ(scalar<std::int64_t>("SELECT updated_at FROM conversations"), kStartMs);
    // Switching a conversation marked as deleted brings it back.
    EXPECT_EQ(scalar<bool>("SELECT deleted_at IS NULL FROM conversations"), true);
}

TEST_F(ThreadProviderTest, TheOptimisticCheckRefusesAnOldStamp) {
    create_chat(kThreadA);
    // First switch: no binding yet, so any expected stamp is stale; none always wins.
    EXPECT_EQ(reject("switch_thread_provider", switch_args("codex", nullptr, nullptr, 1)), kStaleText);
    EXPECT_EQ(binding_rows(), 0);
    std::int64_t const first = resolve("switch_thread_provider", switch_args("codex"))["updated_at"];

    // Without this step both switches would carry the same stamp, and the stale one below would be
    // accepted.
    clock.advance_ms(10);
    std::int64_t const second =
        resolve("switch_thread_provider", switch_args("tavro", "m", nullptr, first))["updated_at"];
    EXPECT_EQ(second, first + 10);
    clock.advance_ms(10);
    // The row now holds first + 10, so first no longer matches.
    EXPECT_EQ(reject("switch_thread_provider", switch_args("gemini", nullptr, nullptr, first)), kStaleText);
    // The refused switch changed nothing.
    EXPECT_EQ(columns(), "chat|-|-|-|-|-|tavro|m");
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}})["updated_at"], second);
}

TEST_F(ThreadProviderTest, RefusedSwitchesWriteNothing) {
    create_chat(kThreadA);
    std::string const sync_before = sync_state(kThreadA);
    EXPECT_EQ(reject("switch_thread_provider", switch_args("codex", nullptr, nullptr, nullptr, nullptr, kThreadB)),
              std::string("thread not found: ") + kThreadB);
    // Blank names are refused, but a name with a space around it, such as " codex", is accepted
    // and kept as it is.
    for (char const* provider : {"", "   ", "\t\n"})
        EXPECT_EQ(reject("switch_thread_provider", switch_args(provider)), "target_provider must not be empty");
    EXPECT_EQ(binding_rows(), 0);
    EXPECT_EQ(sync_state(kThreadA), sync_before);
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadB}}), nullptr);
}

// Two connections switch with the same stamp at once: BEGIN IMMEDIATE makes the second wait for
// the first's commit and then read its stamp, so it is refused as stale, never "database is locked".
TEST_F(ThreadProviderTest, TwoConnectionsSwitchingAtOnceLeaveOneWinnerAndOneStaleRefusal) {
    create_chat(kThreadA);
    // Creates the binding row, so both racers have a real stamp to expect.
    std::int64_t const stamp = resolve("switch_thread_provider", switch_args("tavro", "m"))["updated_at"];
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    for (int round = 0; round < 20; ++round) {
        // The last winner left stamp + 1 or stamp + 2. Putting the old value back lets both racers
        // start each round with a matching stamp.
        exec("UPDATE provider_session_runtime SET updated_at = " + std::to_string(stamp));
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        // provider and at are copied into the task because they are parameters of this lambda and
        // are gone once it returns. The rest is captured by reference, which holds because both
        // futures are collected within the round.
        auto racer = [&](char const* provider, std::int64_t at) {
            return std::async(std::launch::async, [&, provider, at]() -> Result<ProviderSessionRuntime> {
                // The connection is opened before the wait, so the threads compete over the switch
                // and not over opening the file.
                auto db = TRY(database::init_db(options));
                start.wait();
                // Both expect the same stamp but write different ones, neither equal to it, so
                // whichever commits first makes the other stale.
                ThreadProviderSwitch const change{kThreadA, provider, std::nullopt, std::nullopt, std::nullopt,
                                                  stamp,    at};
                return switch_thread_provider_in_db(db, change, clock);
            });
        };
        auto codex = racer("codex", stamp + 1);
        auto gemini = racer("gemini", stamp + 2);
        go.set_value();
        auto const a = codex.get();
        auto const b = gemini.get();
        // Exactly one may succeed: two winners or two refusals both fail here.
        ASSERT_NE(a.has_value(), b.has_value())
            << (a ? "" : a.error().message) << " / " << (b ? "" : b.error().message);
        auto const& lost = a ? b : a;
        // The function is called below the command layer, so its raw error is first turned into
        // the text a user would see.
        EXPECT_EQ(thread_switch_failure_message(lost.error().message, kThreadA), kStaleText);
        std::string const winner = a ? "codex" : "gemini";
        // "agent|" is 6 characters, so for codex the first 11 are compared, which covers kind and
        // type only.
        EXPECT_EQ(columns().substr(0, 6 + winner.size()), "agent|" + winner);
    }
}

// A COMMIT refused by a deferred constraint leaves SQLite inside the transaction. The switch rolls
// it back, so the shared connection keeps working for everyone after it.
TEST_F(ThreadProviderTest, AFailedCommitLeavesTheSharedConnectionUsable) {
    create_chat(kThreadA);
    // Temporary objects exist only on the connection that made them, so this must run on the
    // shared one. The parent table is empty, so 42 breaks the reference, but being deferred it is
    // checked at COMMIT and not at the insert.
    exec(
        "CREATE TEMP TABLE commit_guard_parent (id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE commit_guard (parent INTEGER REFERENCES commit_guard_parent(id) DEFERRABLE INITIALLY "
        "DEFERRED);"
        "CREATE TEMP TRIGGER break_commit AFTER INSERT ON main.provider_session_runtime "
        "BEGIN INSERT INTO commit_guard (parent) VALUES (42); END;");
    EXPECT_EQ(reject("switch_thread_provider", switch_args("codex")), "FOREIGN KEY constraint failed");
    // Autocommit is on only when no transaction is open, which shows that the rollback happened.
    EXPECT_TRUE(must(pool->with_connection([](database::Db& db) -> Result<bool> { return db.is_autocommit(); })));
    // With the trigger gone, the same switch can commit on the same connection.
    exec("DROP TRIGGER break_commit");
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}}), nullptr);
    EXPECT_EQ(columns(), "chat|-|-|-|-|-|-|-");
    EXPECT_EQ(resolve("switch_thread_provider", switch_args("codex"))["provider"], "codex");
    EXPECT_EQ(columns(), "agent|codex|-|-|-|-|codex|-");
}

}  // namespace
}  // namespace tavro::agent_threads::test
