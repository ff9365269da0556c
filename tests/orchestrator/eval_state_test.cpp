/*
 * Checks two exchanges with the evaluation service: ratings going out in batches, and community
 * priors coming back for model ranking. A rating is stored in the database with its message's
 * metadata, then queued under the profile that owns the conversation; the tenth in a queue sends
 * the batch. Prior requests run against a time limit that the tests move by hand. Both exchanges
 * pick their token from the conversation's owner, so the fixture sets up two owned conversations
 * and one without an owner. Sending goes on in the background, which is why tests wait for log
 * lines before they look at the requests.
 */
#include "orchestrator/eval_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "core/http_client.hpp"
#include "core/state_registry.hpp"
#include "database/connection.hpp"
#include "orchestrator/priors.hpp"
#include "orchestrator/services.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::orchestrator {
namespace {

using nlohmann::json;
using support::Reply;
using support::VendorStandIn;
using tavro::test::must;
using testing::ElementsAre;

// The manual clock starts here, so the creation time on the wire can be compared exactly.
constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr char kProfileA[] = "11111111-1111-4111-8111-111111111111";
constexpr char kProfileB[] = "22222222-2222-4222-8222-222222222222";

// The commands against a real chat.db, with the vendor's evaluation service on loopback.
class EvalTest : public testing::Test {
protected:
    EvalTest() {
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(app.credentials().paths().data_dir()));
        pool = must(database::DbPool::open(options));
        // The commands look up their pool, state and services in the registry, so these must be
        // registered before a test rates a message or asks for priors.
        must(app.handle().states().put(pool));
        client = must(http::HttpClient::create(app.runtime().executor()));
        must(app.handle().states().put(std::make_shared<EvalState>(client, app.runtime().executor())));
        must(app.handle().states().put(
            std::make_shared<OrchestratorServices>(OrchestratorServices{.timers = &timers, .clock = &clock})));
        // Gives c1 to the first profile and c2 to the second, and leaves c0 without an owner. The
        // ids are written out and must match `kProfileA` and `kProfileB`, or tokens would no
        // longer follow the owner.
        exec(
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c1', "
            "'11111111-1111-4111-8111-111111111111', 't', 1), "
            "('c2', '22222222-2222-4222-8222-222222222222', 't', 1), ('c0', NULL, 't', 1)");
    }
    void exec(std::string const& sql) {
        must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
    }
    // A message has to exist before it can be rated. Leaving out the metadata stores NULL, which
    // is a case of its own.
    void message(std::string const& id, std::optional<std::string> metadata, std::string const& conversation = "c1") {
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp, metadata) "
                           "VALUES (?1, ?2, 'assistant', 'x', 1, ?3)",
                           id, conversation, metadata));
            return {};
        }));
    }
    // The token stands for the one the page holds. It is a separate argument because tests pass
    // one that differs from the owner's stored token.
    Result<void> rate(std::string const& id, int satisfaction, std::string const& token = "tok-p1") {
        return app.run(submit_eval_signal(app.handle(), id, satisfaction, token));
    }
    // The registry keeps the object alive, so the reference stays good after the temporary pointer
    // is gone.
    EvalState& state() { return *must(app.handle().states().get<EvalState>()); }
    template <class T>
    T scalar(std::string const& sql) {
        return must(pool->with_connection([&](database::Db& db) { return db.query_one<T>(sql); }));
    }

    tavro::test::LogCapture logs;
    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<http::HttpClient> client;
    // Time stands still unless a test moves it, so time limits do not depend on how fast the
    // machine is.
    ManualClock clock{kNowMs};
    ManualTimers timers{&clock};
};

TEST_F(EvalTest, RatingsStoreTheMetadataWithTheirDefaults) {
    struct Case {
        std::optional<std::string> metadata;
        std::string task_type;
        std::optional<std::string> model;
        std::optional<std::string> worker;
        std::optional<double> cost;
    };
    // An unknown type falls back to "general_chat": that covers "skill_execution" and also
    // "Research", whose case is wrong. An integer cost of 3 is read as 3.0, but the string "0.5"
    // and the numeric model id are dropped. Metadata that is missing or not JSON gives the
    // defaults and does not make the rating fail.
    Case const cases[] = {
        {R"({"task_type":"code_generation","model_id":"anthropic/claude-sonnet-4.5","worker_type":"orchestrator","cost":0.0123})",
         "code_generation", "anthropic/claude-sonnet-4.5", "orchestrator", 0.0123},
        {R"({"task_type":"skill_execution"})", "general_chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"task_type":"Research"})", "general_chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"task_type":null,"model_id":null})", "general_chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"cost":3})", "general_chat", std::nullopt, std::nullopt, 3.0},
        {R"({"cost":"0.5","model_id":7})", "general_chat", std::nullopt, std::nullopt, std::nullopt},
        {"not json", "general_chat", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "general_chat", std::nullopt, std::nullopt, std::nullopt},
    };
    int index = 0;
    for (auto const& c : cases) {
        // A fresh message for each row, because rating the same one again would replace its
        // signal.
        std::string const id = fmt::format("m{}", index++);
        SCOPED_TRACE(c.metadata.value_or("NULL"));
        message(id, c.metadata);
        ASSERT_TRUE(rate(id, 1));
        using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                               std::optional<double>, std::int64_t, std::int64_t>;
        auto const row = must(pool->with_connection([&](database::Db& db) {
            return db.query_one<Row>(
                "SELECT task_type, model_id, worker_type, cost, satisfaction, synced FROM eval_signals "
                "WHERE message_id = ?1",
                id);
        }));
        EXPECT_EQ(std::get<0>(row), c.task_type);
        EXPECT_EQ(std::get<1>(row), c.model);
        EXPECT_EQ(std::get<2>(row), c.worker);
        EXPECT_EQ(std::get<3>(row), c.cost);
        EXPECT_EQ(std::get<4>(row), 1);
        // The signal is stored as not yet synced. The eight rows stay below the ten ratings that
        // set off a batch, so more rows could change what this test exercises.
        EXPECT_EQ(std::get<5>(row), 0);
    }
}

TEST_F(EvalTest, ARepeatReplacesTheRowAndQueuesAgain) {
    message("m1", std::nullopt);
    ASSERT_TRUE(rate("m1", 1));
    ASSERT_TRUE(rate("m1", 0));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM eval_signals"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT satisfaction FROM eval_signals"), 0);
    // The table keeps one row per message, but the queue keeps both ratings, so a repeat counts
    // towards the ten.
    EXPECT_EQ(state().queued("11111111-1111-4111-8111-111111111111"), 2U);
}

TEST_F(EvalTest, BadSatisfactionsAndUnknownMessagesAreRefused) {
    message("m1", std::nullopt);
    // The values just above and just below the allowed 0 and 1.
    for (int satisfaction : {2, -1}) {
        auto const refused = rate("m1", satisfaction);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "satisfaction must be 0 or 1");
    }
    auto const unknown = rate("nope", 1);
    ASSERT_FALSE(unknown);
    // The text joins the command's own message and the database's, so a change in either one
    // breaks this line.
    EXPECT_EQ(unknown.error().message, "Message not found: Query returned no rows");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM eval_signals"), 0);
    // A refused rating must leave nothing behind, neither a row nor an entry in the queue.
    EXPECT_EQ(state().queued("11111111-1111-4111-8111-111111111111"), 0U);
}

TEST_F(EvalTest, TheTenthRatingSendsAllTenInOrderWithTheOwnersToken) {
    // The stored token differs from both tokens passed with the ratings, which shows where the one
    // on the wire came from.
    app.sign_in(kProfileA, "tok-p1", std::nullopt);
    // Eleven messages: ten to fill a batch and one to show that the queue starts again.
    for (int i = 0; i < 11; ++i)
        message(fmt::format("m{}", i), R"({"model_id":"z-ai/glm-5.1","worker_type":"orchestrator"})");
    // The ratings alternate 0, 1, 0, 1 and so on, so a batch in the wrong order would be noticed.
    // Nine of them must not send anything yet.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(rate(fmt::format("m{}", i), i % 2, "old-token"));
    EXPECT_EQ(vendor->count("POST", VendorStandIn::kEvalSignalsPath), 0U);
    ASSERT_TRUE(rate("m9", 1, "page-token"));
    // The rating returns without waiting for the request, so this line is the sign that the batch
    // has gone out.
    ASSERT_TRUE(logs.wait_for("[eval] Synced 10 signals to Gateway"));
    auto const sent = vendor->requests("POST", VendorStandIn::kEvalSignalsPath);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-p1");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    auto const batch = json::parse(sent[0].body);
    ASSERT_EQ(batch.size(), 10U);
    // Entry i must carry the rating of message i, so 0 for the first and 1 for the last.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(batch[i].at("satisfaction"), i == 9 ? 1 : i % 2) << i;
    // On the wire, in declared order.
    EXPECT_TRUE(sent[0].body.starts_with(
        fmt::format(R"([{{"task_type":"general_chat","model_id":"z-ai/glm-5.1","satisfaction":0,)"
                    R"("worker_type":"orchestrator","delegation_type":"in_loop",)"
                    R"("had_tool_errors":false,"duration_ms":null,"created_at":{}}},)",
                    kNowMs)))
        << sent[0].body;
    // The batch has left the queue, and the next rating counts as the first of a new one.
    EXPECT_EQ(state().queued("11111111-1111-4111-8111-111111111111"), 0U);
    ASSERT_TRUE(rate("m10", 1));
    EXPECT_EQ(state().queued("11111111-1111-4111-8111-111111111111"), 1U);
    // The token reached the stand-in and no log line.
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find("tok-p1"), std::string::npos) << line;
}

TEST_F(EvalTest, TwoProfilesInterleavedGoOutAsTwoBatchesEachWithItsOwnToken) {
    app.sign_in(kProfileA, "tok-p1", std::nullopt);
    app.sign_in(kProfileB, "tok-p2", std::nullopt);
    for (int i = 0; i < 10; ++i) {
        message(fmt::format("a{}", i), std::nullopt, "c1");
        message(fmt::format("b{}", i), std::nullopt, "c2");
    }
    for (int i = 0; i < 10; ++i) {
        // The turns alternate between the profiles, yet each profile fills a queue of its own.
        // With one common queue the fifth pair would already have sent a mixed batch.
        ASSERT_TRUE(rate(fmt::format("a{}", i), 1, "tok-p1"));
        ASSERT_TRUE(rate(fmt::format("b{}", i), 0, "tok-p2"));
    }
    // Waits for two such lines, one per profile.
    ASSERT_TRUE(logs.wait_for("[eval] Synced 10 signals to Gateway", 2));
    auto const sent = vendor->requests("POST", VendorStandIn::kEvalSignalsPath);
    ASSERT_EQ(sent.size(), 2U);
    // The two batches are sent independently and may arrive in either order, so they are matched
    // by token and not by position.
    std::map<std::string, int> satisfaction_by_token;
    for (auto const& request : sent) {
        auto const batch = json::parse(request.body);
        ASSERT_EQ(batch.size(), 10U);
        for (auto const& signal : batch)
            EXPECT_EQ(signal.at("satisfaction"), batch[0].at("satisfaction"));  // one profile per batch
        satisfaction_by_token[request.header("Authorization").value_or("")] = batch[0].at("satisfaction");
    }
    EXPECT_EQ(satisfaction_by_token, (std::map<std::string, int>{{"Bearer tok-p1", 1}, {"Bearer tok-p2", 0}}));
}

// The page may hold another profile's token when a rating completes a batch.
TEST_F(EvalTest, ABatchTakesItsOwnersStoredTokenNeverThePages) {
    struct Case {
        char const* label;
        char const* conversation;
        bool owner_signed_in;
        std::optional<std::string> bearer;  // none: nothing is sent
    };
    // In the first and last case the tenth rating comes with the second profile's token, yet the
    // batch must carry the stored token that fits the conversation. In the middle case the owner
    // has none, so the batch is dropped rather than sent under another profile.
    Case const cases[] = {
        {"owned", "c1", true, "Bearer tok-p1"},
        {"owner_signed_out", "c1", false, std::nullopt},
        {"unowned_takes_the_profile_less_token", "c0", true, "Bearer tok-none"},
    };
    // The second profile is signed in throughout, so its token would be accepted as a stored one
    // if the owner were mixed up.
    app.sign_in(kProfileB, "tok-p2", std::nullopt);
    int index = 0;
    // Counts the success lines expected so far, because the log goes on across the cases. Waiting
    // for one line would be met at once by an earlier case.
    std::size_t synced = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.owner_signed_in) {
            app.sign_in(kProfileA, "tok-p1", std::nullopt);
            app.sign_in(std::nullopt, "tok-none", std::nullopt);
        } else {
            // Undoes the sign-in left by the case before.
            must(auth::clear_tokens(app.handle(), kProfileA));
        }
        std::size_t const before = vendor->count("POST", VendorStandIn::kEvalSignalsPath);
        for (int i = 0; i < 10; ++i) {
            // The case number keeps the ids apart, since all cases write to the same database.
            std::string const id = fmt::format("{}-{}", index, i);
            message(id, std::nullopt, c.conversation);
            // Just the tenth rating, the one that sets off the batch, carries the other profile's
            // token.
            ASSERT_TRUE(rate(id, 1, i == 9 ? "tok-p2" : "tok-p1"));
        }
        ++index;
        if (c.bearer) {
            ASSERT_TRUE(logs.wait_for("[eval] Synced 10 signals to Gateway", ++synced));
            auto const sent = vendor->requests("POST", VendorStandIn::kEvalSignalsPath);
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back().header("Authorization"), *c.bearer);
            EXPECT_EQ(json::parse(sent.back().body).size(), 10U);
        } else {
            // Checked without waiting: the drop has to be logged by the time the tenth rating
            // returns.
            EXPECT_EQ(logs.lines_containing("[eval] No access token for the ratings' profile (10 eval signals dropped "
                                            "from queue)")
                          .size(),
                      1U);
            // The count stays where it was, so the batch was not tried with some other token.
            EXPECT_EQ(vendor->count("POST", VendorStandIn::kEvalSignalsPath), before);
        }
        EXPECT_EQ(state().queued(kProfileA), 0U);
        EXPECT_EQ(state().queued(""), 0U);
    }
}

TEST_F(EvalTest, ARefusedBatchIsLoggedWithItsStatusAndDropped) {
    app.sign_in(kProfileA, "tok-p1", std::nullopt);
    // Set up before the ratings, since the tenth one sends straight away.
    vendor->script("POST", std::string(VendorStandIn::kEvalSignalsPath), Reply::json(500, "{}"));
    for (int i = 0; i < 10; ++i) {
        message(fmt::format("m{}", i), std::nullopt);
        ASSERT_TRUE(rate(fmt::format("m{}", i), 1));
    }
    ASSERT_TRUE(logs.wait_for(
        "[eval] Gateway returned 500 Internal Server Error for eval sync (10 signals dropped from queue)"));
    // One request and an empty queue: a refused batch is neither tried again nor put back.
    EXPECT_EQ(vendor->count("POST", VendorStandIn::kEvalSignalsPath), 1U);
    EXPECT_EQ(state().queued("11111111-1111-4111-8111-111111111111"), 0U);
}

// ---- Community priors ----

TEST(CommunityPriorParseTest, ReadsThePriorOrItsEnvelope) {
    struct Case {
        char const* body;
        std::optional<CommunityPrior> prior;
    };
    // The prior is read from an object, from an object under "data", or from an array in the order
    // alpha, beta, sample size. When a key is repeated the last value counts, so alpha becomes 7.
    // The sample size must be a non-negative integer: 10.5, 40.0, -1 and "40" each refuse the
    // whole prior, as does leaving it out.
    Case const cases[] = {
        {R"({"alpha":12.5,"beta":3,"sample_size":40})", CommunityPrior{12.5, 3.0, 40}},
        {R"({"data":{"alpha":12.5,"beta":3,"sample_size":40}})", CommunityPrior{12.5, 3.0, 40}},
        {R"([2,3,4])", CommunityPrior{2.0, 3.0, 4}},
        {R"({"alpha":1,"beta":1,"sample_size":5,"alpha":7})", CommunityPrior{7.0, 1.0, 5}},
        {R"({"alpha":2,"beta":2})", std::nullopt},
        {R"({"alpha":2,"beta":2,"sample_size":10.5})", std::nullopt},
        {R"({"alpha":2,"beta":2,"sample_size":40.0})", std::nullopt},
        {R"({"alpha":2,"beta":2,"sample_size":-1})", std::nullopt},
        {R"({"alpha":2,"beta":2,"sample_size":"40"})", std::nullopt},
        {R"([2,3])", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_community_prior(json::parse(c.body)), c.prior) << c.body;
    // Reading and using are separate checks: an alpha of 0 or below parses but cannot be used,
    // while a sample size of 0 can.
    EXPECT_FALSE(is_usable_prior({0.0, 5.0, 100}));
    EXPECT_FALSE(is_usable_prior({-1.0, 5.0, 100}));
    EXPECT_TRUE(is_usable_prior({1.0, 1.0, 0}));
}

class PriorsTest : public EvalTest {
protected:
    CommunityPriorMap priors_for(std::string const& conversation, std::vector<std::string> models) {
        // The arguments live in this helper until `get` returns, so the coroutine can refer to
        // them for as long as it runs.
        auto task = fetch_community_priors_for_rankings(app.handle(), conversation, "code_generation", models);
        auto done = boost::asio::co_spawn(app.runtime().executor(), std::move(task), boost::asio::use_future);
        // Once every request is out and only the held ones still wait, time passes the limit.
        std::size_t const before = vendor->count("GET", VendorStandIn::kCommunityPriorPath);
        // Polls in short steps, so the loop can move the manual time while the coroutine runs on
        // the runtime.
        while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            bool const all_sent = vendor->count("GET", VendorStandIn::kCommunityPriorPath) - before == models.size();
            // Time may move just when the remaining sleepers are those of the held requests.
            // Moving it sooner would also run out the limit of requests whose replies are on their
            // way.
            if (all_sent && timers.sleeper_count() == held) timers.advance(kPriorFetchLimit);
        }
        return done.get();
    }
    // The number of models whose reply is held. A test has to set it before `priors_for`: if it
    // were too low, the sleepers would not come down to it and the loop would go on waiting.
    std::size_t held = 0;
};

TEST_F(PriorsTest, AHeldReplyGetsNoneOnceTheLimitPassesWhileOthersArrive) {
    app.sign_in("11111111-1111-4111-8111-111111111111", "tok-p1", std::nullopt);
    vendor->set_community_prior("google/gemini-2.5-flash",
                                Reply::json(200, R"({"alpha":2,"beta":3,"sample_size":50})"));
    // Does not answer, so just the passing of the limit can end this request.
    vendor->set_community_prior("slow/model", Reply::hold());
    vendor->set_community_prior("bad/status", Reply::json(500, "{}"));
    vendor->set_community_prior("no/content", Reply::text(204, ""));
    // Parses well, but an alpha of 0 makes it unusable, so it has to be left out of the result.
    vendor->set_community_prior("bad/prior", Reply::json(200, R"({"alpha":0,"beta":3,"sample_size":50})"));
    held = 1;
    // "missing/model" has no reply set up and gets a 404, which makes six requests in all.
    auto const priors = priors_for(
        "c1", {"google/gemini-2.5-flash", "slow/model", "bad/status", "no/content", "bad/prior", "missing/model"});
    // One slow or failing model does not spoil the others: the good prior arrives, and the five
    // remaining models are simply absent.
    EXPECT_EQ(priors, (CommunityPriorMap{{"google/gemini-2.5-flash", {2.0, 3.0, 50}}}));
    EXPECT_EQ(logs.lines_containing("[eval] Community prior fetch timed out for task_type=code_generation "
                                    "model_id=slow/model")
                  .size(),
              1U);
    EXPECT_EQ(logs.lines_containing("[eval] Community prior fetch returned 500 Internal Server Error").size(), 1U);
    // A 404 means that there is no prior for the model, which is ordinary and not worth a log
    // line, unlike the 500 above.
    EXPECT_EQ(logs.lines_containing("returned 404").size(), 0U);
    auto const requests = vendor->requests("GET", VendorStandIn::kCommunityPriorPath);
    ASSERT_EQ(requests.size(), 6U);
    bool encoded = false;
    for (auto const& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-p1");
        // The slash in the model id must be sent as %2F. The requests may arrive in any order, so
        // the loop looks for one match and not at a fixed position.
        encoded |=
            request.target == "/eval/community-prior?task_type=code_generation&model_id=google%2Fgemini-2.5-flash";
    }
    EXPECT_TRUE(encoded);
}

TEST_F(PriorsTest, TheTokenFollowsTheOwnerAndFallsBackOnlyWithoutOne) {
    struct Case {
        char const* conversation;
        std::optional<std::string> active;
        bool fetched;
        char const* bearer;
    };
    // The second profile is deliberately not signed in, which makes c2 the case of an owner
    // without a token.
    app.sign_in("11111111-1111-4111-8111-111111111111", "tok-p1", std::nullopt);
    app.sign_in("33333333-3333-4333-8333-333333333333", "tok-active", std::nullopt);
    app.sign_in(std::nullopt, "tok-none", std::nullopt);
    // "gone" is not in the database, and such a conversation counts as one without an owner.
    Case const cases[] = {
        {"c1", "33333333-3333-4333-8333-333333333333", true, "Bearer tok-p1"},  // the owner's token
        {"c2", "33333333-3333-4333-8333-333333333333", false, ""},  // owner p2 has none: skipped, no fallback
        {"c0", "33333333-3333-4333-8333-333333333333", true, "Bearer tok-active"},  // no owner: the active profile's
        {"gone", std::nullopt, true, "Bearer tok-none"},  // no owner, no active profile: profile-less
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.conversation);
        // The active profile is read from the settings, so each case sets or removes it before the
        // fetch.
        auto settings = app.handle().stores().open("settings.json");
        must(settings);
        if (c.active) {
            (*settings)->set("activeProfileId", *c.active);
        } else {
            (*settings)->remove("activeProfileId");
        }
        std::size_t const before = vendor->count("GET", VendorStandIn::kCommunityPriorPath);
        // The returned priors do not matter here; the test looks at whether a request went out and
        // with which token.
        priors_for(c.conversation, {"m"});
        auto const requests = vendor->requests("GET", VendorStandIn::kCommunityPriorPath);
        EXPECT_EQ(requests.size() - before, c.fetched ? 1U : 0U);
        // Without this check a missing request would make the last one of an earlier case be
        // compared.
        if (c.fetched && requests.size() > before) {
            EXPECT_EQ(requests.back().header("Authorization"), c.bearer);
        }
    }
    // Just the case of c2 skips the fetch, so exactly one line is expected over the whole loop.
    EXPECT_EQ(
        logs.lines_containing("[Orchestrator] Skipping community prior fetch for task_type=code_generation").size(),
        1U);
}

TEST_F(PriorsTest, NoCandidatesMakeNoRequest) {
    app.sign_in("11111111-1111-4111-8111-111111111111", "tok-p1", std::nullopt);
    // With no models the helper expects no requests and no sleepers, so it ends as soon as the
    // coroutine does.
    EXPECT_TRUE(priors_for("c1", {}).empty());
    EXPECT_EQ(vendor->count("GET", VendorStandIn::kCommunityPriorPath), 0U);
}

}  // namespace
}  // namespace tavro::orchestrator
