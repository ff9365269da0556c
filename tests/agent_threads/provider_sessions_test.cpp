// Provider-session ownership and archive fences: the state table of the lifecycle row, refused
// claims that leave nothing, the release of dormant external fences and two connections racing.
// Rebinding a conversation to another provider: the column rules of the conversation row, the
// binding row and its snake_case reply, the optimistic check, unknown threads, two connections
// switching at once, and a COMMIT that fails on the shared connection.
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent_threads/agent_thread_fixture.hpp"
#include "agent_threads/operations.hpp"
#include "agent_threads/provider_sessions.hpp"
#include "agent_threads/thread_provider.hpp"

namespace tavro::agent_threads::test {
namespace {

// Helpers that read a lifecycle row back as one short string, so a single comparison covers the
// owner and both flags, and that seed rows by plain SQL where a test needs a state without going
// through the operations.
class ProviderSessionsTest : public AgentThreadTest {
protected:
    // "owner|archived|external" of the session's row, or "none".
    std::string row(std::string const& provider_session_id) {
        return must(pool->with_connection([&](database::Db& db) -> Result<std::string> {
            using Row = std::tuple<std::optional<std::string>, std::int64_t, std::int64_t, std::int64_t>;
            // The query returns the remainder of updated_at instead of the stamp itself: 5000
            // gives 0, 5123 gives 123. The tests can then check the unit of the stamp without
            // knowing its value.
            auto const found =
                TRY(db.query_optional<Row>("SELECT conversation_id, is_archived, is_external, updated_at % 1000 FROM "
                                           "dadod_provider_session_lifecycle WHERE provider_session_id = ?1",
                                           provider_session_id));
            // A missing row must stay distinct from a row without an owner, which prints as
            // "-|...". The refusal tests rely on this to show that a rolled back upsert left
            // nothing at all.
            if (!found) return std::string("none");
            auto const& [owner, archived, external, sub_second] = *found;
            // A stamp with a millisecond part replaces the whole answer by a text that no expected
            // row equals. Each comparison through this helper therefore also enforces whole
            // seconds, and seeded stamps have to be multiples of 1000.
            if (sub_second != 0) return std::string("updated_at not whole seconds");
            return owner.value_or("-") + "|" + std::to_string(archived) + "|" + std::to_string(external);
        }));
    }
    // Reads the conversation's own flag, which is separate from is_archived in the lifecycle row.
    // The two can differ: a fence without an owner gives "-|1|0" while the conversations stay at
    // 0.
    std::int64_t archived(std::string const& id) {
        return scalar<std::int64_t>("SELECT is_archived FROM conversations WHERE id = '" + id + "'");
    }
    // Writes the row directly, so no conversation is archived and no event is emitted. The owner
    // need not exist as a conversation; the release test names thread A without creating it. The
    // default stamp of 1000 satisfies the whole-second check in row().
    void seed_row(std::string const& session, std::optional<std::string> const& owner, int is_archived, int external,
                  std::int64_t updated_at = 1000) {
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            // The values follow the column list, so updated_at is bound before external although
            // the parameters come in the other order. Both are integers, so a swap would compile
            // and store the wrong values.
            TRY(
                db.execute("INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, "
                           "is_archived, updated_at, is_external) VALUES (?1, ?2, ?3, ?4, ?5)",
                           session, owner, is_archived, updated_at, external));
            return {};
        }));
    }
    // Keeps the payloads of one event name only, so unrelated events cannot upset a comparison.
    // With no such event the result is an empty vector, which is what the silent cases expect.
    std::vector<std::string> archived_events() {
        std::vector<std::string> out;
        for (auto const& event : events.events_named(kConversationArchivedEvent))
            out.push_back(event.payload);
        return out;
    }
    // Payloads are compared as text, so member order and the absence of spaces matter. Without a
    // conversation the member is still written, as a bare null without quotes:
    // {"conversationId":null,"targetProviderSessionId":"..."}.
    static std::string event(std::optional<std::string> const& conversation, std::string const& target) {
        return std::string(R"({"conversationId":)") + (conversation ? "\"" + *conversation + "\"" : "null") +
               R"(,"targetProviderSessionId":")" + target + "\"}";
    }
};

// Names the actions so that a case can hold its history as data. The two claims differ only in the
// claiming conversation; the two fences differ in their entry point and in whether the session is
// marked external.
enum class Step { ClaimA, ClaimB, Fence, PhoneFenceExternal };
// One transition of the row: the steps in before prepare it, event is the step under test, and the
// remaining fields describe what must hold once event has run.
struct StateCase {
    char const* name;
    std::vector<Step> before;  // brings the row to the "From" state
    // Applied by SQL before the first step, so the claim itself meets an archived thread and has
    // to carry that state into the new row.
    bool thread_a_archived;    // A archived before the event
    Step event;
    std::string row;  // the lifecycle row afterwards
    std::int64_t a_archived;
    std::int64_t b_archived;
    json answer;  // the claim's answer (null for fences)
    // Payloads emitted by the event under test alone; those of the preparing steps are dropped
    // before it runs.
    std::vector<std::string> events;
};

// Runs the cases against one database with the same three ids and checks the row, both
// conversations, the answer and the events after each, so a side effect on the thread that was not
// involved shows up too.
TEST_F(ProviderSessionsTest, StateTableOfTheLifecycleRow) {
    std::string const a(kThreadA);
    std::string const b(kThreadB);
    std::string const p(kSessionP);
    // A claim takes over ownership but does not lift a fence. For "fenced, claim by another" the
    // first fence leaves "-|1|0"; the claim by B then gives B|1|0, archives B, answers archived
    // true and emits one event naming B, while A stays at 0. The external flag likewise survives a
    // later page fence, as "-|1|1" shows. Page fences emit nothing, phone fences emit an event
    // even without an owner.
    std::vector<StateCase> const cases = {
        {"no row, claim by a live thread", {}, false, Step::ClaimA, a + "|0|0", 0, 0, json{{"archived", false}}, {}},
        {"no row, claim by an archived thread",
         {},
         true,
         Step::ClaimA,
         a + "|1|0",
         1,
         0,
         json{{"archived", true}},
         {event(a, p)}},
        {"no row, page fence", {}, false, Step::Fence, "-|1|0", 0, 0, nullptr, {}},
        {"no row, phone fence with the external flag",
         {},
         false,
         Step::PhoneFenceExternal,
         "-|1|1",
         0,
         0,
         nullptr,
         {event(std::nullopt, p)}},
        {"owned and live, claim by another",
         {Step::ClaimA},
         false,
         Step::ClaimB,
         b + "|0|0",
         0,
         0,
         json{{"archived", false}},
         {}},
        {"owned and live, fence", {Step::ClaimA}, false, Step::Fence, a + "|1|0", 1, 0, nullptr, {}},
        {"fenced, claim by another",
         {Step::Fence},
         false,
         Step::ClaimB,
         b + "|1|0",
         0,
         1,
         json{{"archived", true}},
         {event(b, p)}},
        {"fenced externally, page fence keeps external",
         {Step::PhoneFenceExternal},
         false,
         Step::Fence,
         "-|1|1",
         0,
         0,
         nullptr,
         {}},
        {"owned and fenced, phone fence archives the owner again",
         {Step::ClaimA, Step::Fence},
         false,
         Step::PhoneFenceExternal,
         a + "|1|1",
         1,
         0,
         nullptr,
         {event(a, p)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same ids, so a row or an archived flag left by the previous case
        // would change the starting state of the next one.
        exec("DELETE FROM dadod_provider_session_lifecycle; DELETE FROM conversations;");
        events.clear();
        create_agent(a);
        create_agent(b);
        if (c.thread_a_archived) exec("UPDATE conversations SET is_archived = 1 WHERE id = '" + a + "'");
        json answer = nullptr;
        // Runs one step and keeps its answer for the check below. The captures are references, so
        // the answer left after the loop and the final call is that of the event under test.
        auto const apply = [&](Step step) {
            switch (step) {
                case Step::ClaimA:
                case Step::ClaimB:
                    // Both claim labels share this body, and the step picks the conversation. The
                    // agent session id is null, so these claims exercise ownership without
                    // touching the stored agent session.
                    answer =
                        resolve("claim_dadod_provider_session_owner", {{"conversationId", step == Step::ClaimA ? a : b},
                                                                       {"providerSessionId", p},
                                                                       {"agentSessionId", nullptr}});
                    break;
                case Step::Fence:
                    // The reply is kept rather than dropped, so the table also checks that a page
                    // fence answers null.
                    answer = resolve("fence_dadod_provider_session_archive", {{"providerSessionId", p}});
                    break;
                case Step::PhoneFenceExternal:
                    // The phone path is called as a C++ function, not through a command, and the
                    // final true sets the external flag that appears as the last "1" of the row.
                    must(run(archive_dadod_provider_session_from_dadod(*app, p, true)));
                    // This path has no JSON reply, so the answer is reset; otherwise the answer of
                    // a claim run just before it would remain and be compared.
                    answer = nullptr;
                    break;
            }
        };
        for (Step const step : c.before)
            apply(step);
        // Preparing steps can emit events of their own. In the external page-fence case the phone
        // fence emits one with a null conversation, and without this reset it would be counted
        // against a fence that must stay silent.
        events.clear();
        apply(c.event);
        EXPECT_EQ(row(p), c.row);
        EXPECT_EQ(archived(a), c.a_archived);
        EXPECT_EQ(archived(b), c.b_archived);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(archived_events(), c.events);
    }
}

// No claim is made here. The session id equals the id of an agent thread, and that alone lets the
// fence record the thread as owner and archive it. In the state table the session id belongs to no
// thread, and the same fence leaves "-|1|0".
TEST_F(ProviderSessionsTest, FenceOfASessionNamedLikeAnAgentThreadArchivesIt) {
    create_agent(kThreadA);
    EXPECT_EQ(resolve("fence_dadod_provider_session_archive", {{"providerSessionId", kThreadA}}), nullptr);
    EXPECT_EQ(row(kThreadA), std::string(kThreadA) + "|1|0");
    EXPECT_EQ(archived(kThreadA), 1);
    EXPECT_TRUE(archived_events().empty());  // the page's fence emits nothing
    EXPECT_TRUE(indexer->calls().empty());
}

// Three refusals at different depths: a thread of the wrong kind, a thread that does not exist,
// and a write that fails late. They share one message, so the checks at the end are what show that
// nothing was kept.
TEST_F(ProviderSessionsTest, RefusedClaimsLeaveNoRowAndNoOutboxEntry) {
    create_chat(kThreadA);
    create_agent(kThreadB);
    // Creating the threads may itself fill the outbox. Emptying it here makes the final count of 0
    // speak for the claims alone.
    exec("DELETE FROM sync_outbox");
    // Thread A exists but is a chat, and a claim needs an agent thread. The caller sees the same
    // text as for a missing thread.
    EXPECT_EQ(reject("claim_dadod_provider_session_owner",
                     {{"conversationId", kThreadA}, {"providerSessionId", kSessionP}, {"agentSessionId", "s"}}),
              "Query returned no rows");
    // "12345" has the form of a numeric conversation id, so it passes the format check and the
    // refusal comes from the lookup.
    EXPECT_EQ(reject("claim_dadod_provider_session_owner",
                     {{"conversationId", "12345"}, {"providerSessionId", kSessionP}, {"agentSessionId", nullptr}}),
              "Query returned no rows");
    // A session id that cannot be written fails the claim after its upsert: the upsert rolls back too.
    exec(
        "CREATE TRIGGER keep_session BEFORE UPDATE OF agent_session_id ON conversations BEGIN SELECT RAISE(IGNORE); "
        "END");
    // RAISE(IGNORE) skips the row update without raising an SQL error, so the claim can only
    // notice that no row came back. The trigger watches agent_session_id, which is why this claim
    // has to pass a session id; with null it would not test the late failure.
    EXPECT_EQ(reject("claim_dadod_provider_session_owner",
                     {{"conversationId", kThreadB}, {"providerSessionId", kSessionP}, {"agentSessionId", "s"}}),
              "Query returned no rows");
    EXPECT_EQ(row(kSessionP), "none");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// The message begins with the name of the argument at fault, and the tests match it in full,
// spelling included.
TEST_F(ProviderSessionsTest, BadIdsAreRefusedWithTheArgumentsNamed) {
    std::string const tail = " must be a UUID, a numeric cloud conversation ID or a Vorn conversation reference";
    // The leading space makes the id invalid: input is not trimmed first. The fence names its
    // argument in camelCase, while the claim below uses snake_case.
    EXPECT_EQ(reject("fence_dadod_provider_session_archive", {{"providerSessionId", " 1"}}),
              "providerSessionId" + tail);
    // Both ids are bad here, yet only the conversation is reported, so it is checked first. The
    // next call has a valid conversation and therefore reaches the session id.
    EXPECT_EQ(reject("claim_dadod_provider_session_owner",
                     {{"conversationId", "x"}, {"providerSessionId", "y"}, {"agentSessionId", nullptr}}),
              "conversation_id" + tail);
    EXPECT_EQ(reject("claim_dadod_provider_session_owner",
                     {{"conversationId", kThreadA}, {"providerSessionId", "y"}, {"agentSessionId", nullptr}}),
              "provider_session_id" + tail);
    // The ids are checked before the table is written, so even a refused fence leaves no row.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM dadod_provider_session_lifecycle"), 0);
}

// A null session id means "leave it as it is", not "clear it": the stored "old" survives the first
// claim. The second claim by the same owner is accepted and replaces it with "new".
TEST_F(ProviderSessionsTest, ClaimWithASessionIdRecordsIt) {
    create_agent(kThreadA, "codex", {{"agentSessionId", "old"}});
    resolve("claim_dadod_provider_session_owner",
            {{"conversationId", kThreadA}, {"providerSessionId", kSessionP}, {"agentSessionId", nullptr}});
    EXPECT_EQ(scalar<std::string>("SELECT agent_session_id FROM conversations"), "old");
    resolve("claim_dadod_provider_session_owner",
            {{"conversationId", kThreadA}, {"providerSessionId", kSessionP}, {"agentSessionId", "new"}});
    EXPECT_EQ(scalar<std::string>("SELECT agent_session_id FROM conversations"), "new");
}

// Walks down the lookup order by removing one source at a time: the recorded owner, then an agent
// thread whose own id is the session id, then the agent session id.
TEST_F(ProviderSessionsTest, OwnerLookupPrefersTheRecordThenTheIdThenTheAgentSession) {
    // Threads A and B carry the same agent session on purpose, and the third thread has the
    // session id as its own id. Each lookup below can therefore be answered by more than one
    // source.
    create_agent(kThreadA, "codex", {{"agentSessionId", "shared"}});
    create_agent(kThreadB, "codex", {{"agentSessionId", "shared"}});
    create_agent(kSessionP, "codex", {{"agentSessionId", "solo"}});
    // Uses call instead of resolve because the last lookup must be refused, and the test needs to
    // look at the outcome either way.
    auto owner = [&](std::string const& session, json agent_session) {
        return call("find_agent_session_owner", {{"providerSessionId", session}, {"agentSessionId", agent_session}});
    };
    // "shared" fits two threads, but the match by id is found first, so the ambiguity does not
    // come up.
    EXPECT_EQ(owner(kSessionP, "shared").value(), kSessionP);
    // The recorded owner now wins over the thread whose id equals the session id.
    seed_row(kSessionP, std::string(kThreadA), 0, 0);
    EXPECT_EQ(owner(kSessionP, nullptr).value(), kThreadA);
    // A recorded owner that is no agent thread any more is passed over.
    exec(std::string("INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES ('") +
         kThreadA + "', 'anthropic', 'idle', 1)");
    // The runtime row binds thread A to 'anthropic', and with it A no longer counts as an agent
    // thread. The lookup does not stop at the unusable record but goes on to the match by id.
    EXPECT_EQ(owner(kSessionP, nullptr).value(), kSessionP);
    // "999" has neither a record nor a thread of that id, so only the agent session can decide.
    EXPECT_EQ(owner("999", "solo").value(), kSessionP);
    // Finding nobody is a normal null answer, not an error. Only an ambiguous match is refused.
    EXPECT_EQ(owner("999", nullptr).value(), nullptr);
    EXPECT_EQ(owner("999", "nobody").value(), nullptr);
    // Thread A has to count as an agent thread again, since the ambiguity below needs two threads
    // carrying "shared".
    exec(std::string("DELETE FROM provider_session_runtime"));
    auto const ambiguous = owner("999", "shared");
    // With two candidates the lookup refuses instead of choosing one, so a session is not attached
    // to an arbitrary conversation.
    EXPECT_FALSE(ambiguous.resolved());
    EXPECT_EQ(ambiguous.value(), "provider session maps to multiple agent conversations");
}

// The conversation's own flag is not enough: with is_archived set but no lifecycle row the answer
// is false. It turns true only once the row itself is fenced.
TEST_F(ProviderSessionsTest, ArchiveTestReadsOnlyTheFence) {
    create_agent(kThreadA);
    exec("UPDATE conversations SET is_archived = 1");
    EXPECT_FALSE(must(run(is_dadod_provider_session_archived(*app, kThreadA))));
    seed_row(kThreadA, std::string(kThreadA), 1, 0);
    EXPECT_TRUE(must(run(is_dadod_provider_session_archived(*app, kThreadA))));
}

// A fence is lifted only if it is external, has no owner, is not listed as in use and is no newer
// than the cutoff. Rows 2 to 5 each miss exactly one of these conditions; rows 1 and 6 meet them.
TEST_F(ProviderSessionsTest, ReleaseLiftsOnlyDormantOwnerlessExternalFences) {
    seed_row("1", std::nullopt, 1, 1, 5'000);           // at the cutoff: released
    seed_row("2", std::nullopt, 1, 1, 6'000);           // after it
    seed_row("3", std::string(kThreadA), 1, 1, 1'000);  // owned
    seed_row("4", std::nullopt, 1, 0, 1'000);           // not external
    seed_row("5", std::nullopt, 1, 1, 1'000);           // kept: still listed by the bridge
    seed_row("6", std::nullopt, 1, 1, 1'000);           // released
    // The cutoff of 5'000 is inclusive: row 1 at 5'000 is released, row 2 at 6'000 is not. The
    // list holds the sessions to keep fenced whatever their age.
    auto const released = must(run(release_dormant_external_archive_fences(*app, {"5"}, 5'000)));
    // Compared as sets, because the order of the returned ids is not part of what is tested.
    EXPECT_EQ(std::set<std::string>(released.begin(), released.end()), (std::set<std::string>{"1", "6"}));
    // Releasing clears the archived flag but keeps the row and its external mark, so the session
    // is still known as external afterwards.
    EXPECT_EQ(row("1"), "-|0|1");
    EXPECT_EQ(row("6"), "-|0|1");
    // The first four characters cover the missing owner and the fence. The external flag is left
    // out because it differs: 0 for row 4, 1 for rows 2 and 5.
    for (char const* fenced : {"2", "4", "5"})
        EXPECT_EQ(row(fenced).substr(0, 4), "-|1|") << fenced;
    EXPECT_EQ(row("3"), std::string(kThreadA) + "|1|1");
    // Row 5 is no longer in the keep list here, but its stamp of 1'000 lies after a cutoff of 0,
    // so nothing is released.
    EXPECT_TRUE(must(run(release_dormant_external_archive_fences(*app, {}, 0))).empty());
}

// On two connections of their own, a claim and a fence never interleave: whichever runs second
// sees the first one's whole result.
TEST_F(ProviderSessionsTest, ClaimAndFenceOnTwoConnectionsFinishOneAfterTheOther) {
    // Only thread A exists; no thread has the session id as its own id. A fence that runs first
    // therefore finds no owner.
    create_agent(kThreadA);
    database::DbOpenOptions options;
    // Both connections open the fixture's own database file, so the pool can read the result and
    // the two writers really compete for its lock.
    options.path = must(database::get_db_path(paths.data_dir()));
    // The scheduler decides who goes first, so a single round may show only one of the two orders.
    // The checks accept both.
    for (int round = 0; round < 20; ++round) {
        exec("DELETE FROM dadod_provider_session_lifecycle; UPDATE conversations SET is_archived = 0");
        // A starting gate: each thread opens its database first and then waits, so the time spent
        // opening does not settle the race. The future is shared because two threads wait on it.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto claimer = std::async(std::launch::async, [&]() -> Result<std::optional<bool>> {
            auto db = TRY(database::init_db(options));
            start.wait();
            return claim_dadod_provider_session_owner_with_provenance_in_db(db, kThreadA, kSessionP, std::nullopt,
                                                                            claim::Direct{}, clock);
        });
        auto fencer = std::async(std::launch::async, [&]() -> Result<std::optional<std::string>> {
            auto db = TRY(database::init_db(options));
            start.wait();
            return archive_dadod_provider_session_in_db(db, kSessionP, false, clock);
        });
        // Lets both go at once. A thread that arrives later finds the gate open and does not
        // block.
        go.set_value();
        auto const claimed = must(claimer.get());
        auto const fenced = must(fencer.get());
        // Either order ends fenced, owned by A, A archived.
        EXPECT_EQ(row(kSessionP), std::string(kThreadA) + "|1|0");
        EXPECT_EQ(archived(kThreadA), 1);
        // Claim first: live claim, then the fence archives A. Fence first: the claim meets the fence.
        bool const claim_first = claimed == std::optional<bool>(false);
        // The fence returns a value only if it found an owner to archive, which requires the claim
        // to have been committed before it.
        EXPECT_EQ(fenced.has_value(), claim_first);
        // This also catches an empty claim result: claim_first would then be false, so true is
        // expected and the comparison fails.
        EXPECT_EQ(claimed, std::optional<bool>(!claim_first));
    }
}

// ---- Thread provider switching ----

constexpr char const* kStaleSwitchText =
    "stale runtime binding for thread 11111111-1111-4111-8111-111111111111: another window changed the provider; "
    "refresh and retry";

// Reads the two places a switch writes to: the columns of the conversation, joined into one
// string, and the binding row, through the commands or a count.
class ThreadProviderTest : public AgentThreadTest {
protected:
    // Arguments that are not given become JSON null, and the six members are sent in any case.
    // expected comes before bootstrap here, so a call that wants only a bootstrap context must
    // pass a null for the stamp.
    json switch_args(std::string const& provider, json model = nullptr, json cwd = nullptr, json expected = nullptr,
                     json bootstrap = nullptr, std::string const& thread = kThreadA) {
        return json{{"threadId", thread}, {"targetProvider", provider},    {"targetModel", model},
                    {"targetCwd", cwd},   {"bootstrapContext", bootstrap}, {"expectedUpdatedAt", expected}};
    }
    // "kind|agent_type|agent_session_id|agent_model_id|agent_permission_mode|agent_cwd|selected_provider|selected_model"
    std::string columns(std::string const& id = kThreadA) {
        return must(pool->with_connection([&](database::Db& db) -> Result<std::string> {
            using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                                   std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                   std::optional<std::string>, std::optional<std::string>>;
            // query_one is used because the conversation has to exist; the column order must match
            // the tuple and the format described above.
            auto const row = TRY(db.query_one<Row>(
                "SELECT kind, agent_type, agent_session_id, agent_model_id, agent_permission_mode, agent_cwd, "
                "selected_provider, selected_model FROM conversations WHERE id = ?1",
                id));
            std::string out;
            // Unpacks the row and appends the columns in SELECT order. kind starts the string and
            // the rest are optional: NULL prints "-", while an empty string would print nothing
            // between the bars, so the two remain distinguishable.
            std::apply(
                [&out](auto const& kind, auto const&... rest) {
                    out = kind;
                    ((out += "|" + rest.value_or("-")), ...);
                },
                row);
            return out;
        }));
    }
    // Shows whether a switch replaced the binding or added a second one, and that a refused switch
    // created none.
    std::int64_t binding_rows() { return scalar<std::int64_t>("SELECT COUNT(*) FROM provider_session_runtime"); }
};

// The conversation before the switch, the switch, the columns after it.
struct SwitchColumnCase {
    char const* name;
    char const* before;  // SQL assignments on the chat row
    char const* provider;
    // Null means the caller gave no model, which is different from clearing it: what is kept then
    // depends on the target.
    json model;
    json cwd;
    // In the format of columns(), so the third field shows the agent session, which is "-" in
    // every case here.
    char const* after;
};

TEST_F(ThreadProviderTest, ConversationColumnsFollowTheTarget) {
    // Without a model, agent settings survive only if the agent stays the same: codex to codex
    // keeps gpt, plan and /w, while a chat turning into codex loses 'old' and 'plan'. The selected
    // model 'm1' stays even then. The agent session is dropped in both cases. Provider names are
    // matched exactly, so "Codex" and " codex" count as chat providers. A folder given for a chat
    // is not stored.
    SwitchColumnCase const cases[] = {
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
        exec("DELETE FROM conversations");
        create_chat(kThreadA);
        // The assignments are laid over a fresh chat row, so a case that starts from an agent has
        // to set kind itself.
        exec(std::string("UPDATE conversations SET ") + c.before + " WHERE id = '" + kThreadA + "'");
        // No expected stamp is sent, so a binding from an earlier case could not make this switch
        // stale.
        json const reply = resolve("switch_thread_provider", switch_args(c.provider, c.model, c.cwd));
        EXPECT_EQ(columns(), c.after);
        // The reply carries the provider exactly as given, with its capital letter or leading
        // space.
        EXPECT_EQ(reply["provider"], c.provider);
    }
}

TEST_F(ThreadProviderTest, TheBindingRowIsReplacedWholeAndAnsweredInSnakeCase) {
    create_chat(kThreadA);
    // A thread that has not been switched yet answers null rather than an error.
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}}), nullptr);

    json const first = resolve("switch_thread_provider", switch_args("codex", "gpt-5", "/p", nullptr, "context"));
    // All eight members, snake_case, nulls written out.
    EXPECT_EQ(first, (json{{"thread_id", kThreadA},
                           {"provider", "codex"},
                           {"model", "gpt-5"},
                           {"native_session_id", nullptr},
                           {"resume_cursor_json", nullptr},
                           {"status", "active"},
                           {"bootstrap_context", "context"},
                           {"updated_at", kStartMs}}));
    // Reading the binding gives the same object the switch returned, so a caller can use the reply
    // without asking again.
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}}), first);

    // Whatever the runtime wrote meanwhile, the next switch resets it; no model clears the model,
    // while the conversation's selected model keeps the earlier one.
    exec("UPDATE provider_session_runtime SET native_session_id = 'n', resume_cursor_json = '{}', status = 'idle'");
    // Moves the clock so that the second stamp differs from the first; otherwise a stamp that was
    // not renewed would go unnoticed.
    clock.advance_ms(5);
    // kStartMs is the stamp of the first switch, so the optimistic check passes. The runtime's own
    // update above did not touch it.
    json const second = resolve("switch_thread_provider", switch_args("codex", nullptr, nullptr, kStartMs));
    EXPECT_EQ(second["model"], nullptr);
    EXPECT_EQ(second["native_session_id"], nullptr);
    EXPECT_EQ(second["resume_cursor_json"], nullptr);
    EXPECT_EQ(second["status"], "active");
    EXPECT_EQ(second["bootstrap_context"], nullptr);
    EXPECT_EQ(second["updated_at"], kStartMs + 5);
    // The binding's model is null, but the conversation keeps gpt-5 and /p because the agent is
    // the same and neither was given anew.
    EXPECT_EQ(columns(), "agent|codex|-|gpt-5|-|/p|codex|gpt-5");
    EXPECT_EQ(binding_rows(), 1);
}

TEST_F(ThreadProviderTest, EverySwitchMarksTheConversationForSync) {
    create_chat(kThreadA);
    // Marks the conversation as deleted, so the test can show that a switch clears the mark.
    exec("UPDATE conversations SET deleted_at = 5");
    std::string const before = sync_state(kThreadA);
    resolve("switch_thread_provider", switch_args("codex"));
    // stoi stops at the bar, so it reads just the version in front of it: "3|upsert" gives 3, and
    // "4|upsert" is expected after one switch.
    EXPECT_EQ(sync_state(kThreadA), std::to_string(std::stoi(before) + 1) + "|upsert");
    EXPECT_EQ(scalar<std::int64_t>("SELECT updated_at FROM conversations"), kStartMs);
    EXPECT_EQ(scalar<bool>("SELECT deleted_at IS NULL FROM conversations"), true);
}

TEST_F(ThreadProviderTest, TheOptimisticCheckRefusesAnOldStamp) {
    create_chat(kThreadA);
    // First switch: no binding yet, so any expected stamp is stale; none always wins.
    EXPECT_EQ(reject("switch_thread_provider", switch_args("codex", nullptr, nullptr, 1)), kStaleSwitchText);
    EXPECT_EQ(binding_rows(), 0);
    std::int64_t const first = resolve("switch_thread_provider", switch_args("codex"))["updated_at"];

    clock.advance_ms(10);
    // The expected stamp equals the stored one, so this switch is accepted and writes a new stamp
    // 10 ms later.
    std::int64_t const second =
        resolve("switch_thread_provider", switch_args("tavro", "m", nullptr, first))["updated_at"];
    EXPECT_EQ(second, first + 10);
    clock.advance_ms(10);
    // With first = S the binding now holds S + 10, while this caller still expects S. The refusal
    // comes from that mismatch, not from the clock, which stands at S + 20.
    EXPECT_EQ(reject("switch_thread_provider", switch_args("gemini", nullptr, nullptr, first)), kStaleSwitchText);
    // The refused switch changed nothing.
    EXPECT_EQ(columns(), "chat|-|-|-|-|-|tavro|m");
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}})["updated_at"], second);
}

TEST_F(ThreadProviderTest, RefusedSwitchesWriteNothing) {
    create_chat(kThreadA);
    std::string const sync_before = sync_state(kThreadA);
    // An unknown conversation is reported by its id, and no binding is created for it.
    EXPECT_EQ(reject("switch_thread_provider", switch_args("codex", nullptr, nullptr, nullptr, nullptr, kThreadB)),
              std::string("thread not found: ") + kThreadB);
    // Blanks, tabs and line breaks alone count as empty. This applies only to the emptiness check:
    // " codex" is accepted and stored with its space.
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
    // Creates the binding whose stamp both racers will expect; without a binding both would be
    // refused as stale.
    std::int64_t const stamp = resolve("switch_thread_provider", switch_args("tavro", "m"))["updated_at"];
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    for (int round = 0; round < 20; ++round) {
        // The previous winner left its own stamp in the row. Putting the old one back lets both
        // racers start the next round with a stamp that matches.
        exec("UPDATE provider_session_runtime SET updated_at = " + std::to_string(stamp));
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        // provider and at are captured by value because they are parameters of this lambda and end
        // when it returns, while the thread is still running. The other captures outlive the
        // threads, whose results are collected within the round.
        auto racer = [&](char const* provider, std::int64_t at) {
            return std::async(std::launch::async, [&, provider, at]() -> Result<ProviderSessionRuntime> {
                auto db = TRY(database::init_db(options));
                start.wait();
                // stamp is what the racer expects to find, at is what it writes. The racers write
                // stamp + 1 and stamp + 2, so whoever wins, the loser reads a value other than
                // stamp.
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
        // Exactly one may succeed. Two successes would mean the check missed the other's commit;
        // two failures would mean that neither switch went through.
        ASSERT_NE(a.has_value(), b.has_value())
            << (a ? "" : a.error().message) << " / " << (b ? "" : b.error().message);
        auto const& lost = a ? b : a;
        // The raw error of the database function is turned into the text shown to the user before
        // it is compared, so a loser refused for another reason would fail here.
        EXPECT_EQ(thread_switch_failure_message(lost.error().message, kThreadA), kStaleSwitchText);
        std::string const winner = a ? "codex" : "gemini";
        // "agent|" has 6 characters, so for codex the first 11 are compared. The conversation must
        // name the provider whose switch succeeded.
        EXPECT_EQ(columns().substr(0, 6 + winner.size()), "agent|" + winner);
    }
}

// A COMMIT refused by a deferred constraint leaves SQLite inside the transaction. The switch rolls
// it back, so the shared connection keeps working for everyone after it.
TEST_F(ThreadProviderTest, AFailedCommitLeavesTheSharedConnectionUsable) {
    create_chat(kThreadA);
    // The trigger adds a row pointing to parent 42, which does not exist. Because the key is
    // deferred, the insert itself succeeds and the violation surfaces only at COMMIT. TEMP objects
    // belong to the connection that creates them, so the switch must run on this same connection.
    exec(
        "CREATE TEMP TABLE commit_guard_parent (id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE commit_guard (parent INTEGER REFERENCES commit_guard_parent(id) DEFERRABLE INITIALLY "
        "DEFERRED);"
        "CREATE TEMP TRIGGER break_commit AFTER INSERT ON main.provider_session_runtime "
        "BEGIN INSERT INTO commit_guard (parent) VALUES (42); END;");
    EXPECT_EQ(reject("switch_thread_provider", switch_args("codex")), "FOREIGN KEY constraint failed");
    // Autocommit is on only when no transaction is open, so this shows directly that the rollback
    // took place.
    EXPECT_TRUE(must(pool->with_connection([](database::Db& db) -> Result<bool> { return db.is_autocommit(); })));
    exec("DROP TRIGGER break_commit");
    EXPECT_EQ(resolve("get_provider_session_runtime", {{"threadId", kThreadA}}), nullptr);
    // Neither the binding nor the conversation kept anything from the switch, although both had
    // been written before the COMMIT failed.
    EXPECT_EQ(columns(), "chat|-|-|-|-|-|-|-");
    EXPECT_EQ(resolve("switch_thread_provider", switch_args("codex"))["provider"], "codex");
    EXPECT_EQ(columns(), "agent|codex|-|-|-|-|codex|-");
}

// The switch itself leaves no transaction behind on its connection, whoever owns it.
TEST_F(ThreadProviderTest, AFailedCommitIsRolledBackOnTheSwitchingConnection) {
    create_chat(kThreadA);
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    // A connection of its own, outside the pool, so the rollback seen here can only come from the
    // switch function and not from code around the pool.
    auto db = must(database::init_db(options));
    must(db.execute_batch(
        "CREATE TEMP TABLE commit_guard_parent (id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE commit_guard (parent INTEGER REFERENCES commit_guard_parent(id) DEFERRABLE INITIALLY "
        "DEFERRED);"
        "CREATE TEMP TRIGGER break_commit AFTER INSERT ON main.provider_session_runtime "
        "BEGIN INSERT INTO commit_guard (parent) VALUES (42); END;"));
    ThreadProviderSwitch const change{kThreadA,     "codex",      std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, kStartMs};
    auto const failed = switch_thread_provider_in_db(db, change, clock);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "FOREIGN KEY constraint failed");
    EXPECT_TRUE(db.is_autocommit());
    must(db.execute_batch("DROP TRIGGER break_commit"));
    // The same change works as soon as the trigger is gone: the failed attempt left neither a
    // transaction nor a binding in its way.
    EXPECT_EQ(must(switch_thread_provider_in_db(db, change, clock)).provider, "codex");
}

}  // namespace
}  // namespace tavro::agent_threads::test
