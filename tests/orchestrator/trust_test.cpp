/*
 * Checks how user ratings and recorded costs turn into trust in a model and into a ranking of
 * candidates. The fixture writes ratings to a database and reads them back as a trust verdict or
 * as decayed weights per model. The ranking tests need no database: they pass such weights in
 * directly, and predict each random score by drawing from a second generator with the same seed.
 */
#include "orchestrator/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/random/beta_distribution.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "conversations/conversation_fixture.hpp"

namespace tavro::orchestrator {
namespace {

using tavro::test::must;

using conversations::test::ConversationTest;
using conversations::test::kStartMs;
using testing::ElementsAre;

constexpr std::int64_t kDayMs = 86'400'000;

class TrustTest : public ConversationTest {
protected:
    // One rated message; `age_days` before kStartMs (negative: in the future).
    void rate(std::string const& task, std::string const& model, int satisfaction, double age_days = 1,
              std::optional<double> cost = std::nullopt) {
        std::string const id = fmt::format("m{}", ++m_count);
        // The age goes into created_at of the rating; the message's own timestamp is the constant
        // 1 and carries none.
        auto const created = kStartMs - static_cast<std::int64_t>(age_days * kDayMs);
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            TRY(db.execute("INSERT INTO messages (id, role, content, timestamp) VALUES (?1, 'assistant', 'x', 1)", id));
            TRY(
                db.execute("INSERT INTO eval_signals (message_id, task_type, model_id, satisfaction, created_at, cost) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           id, task, model, satisfaction, created, cost));
            return {};
        }));
    }
    bool trusted(std::string const& task, std::string const& model) {
        return must(
            pool->with_connection([&](database::Db& db) -> Result<bool> { return is_trusted(db, task, model); }));
    }
    // Passing kStartMs as the current time makes the ages given to rate exact, so 30 days is
    // precisely one half-life.
    ModelStatsMap stats(std::vector<std::string> const& models, std::string const& task = "code_generation") {
        return must(pool->with_connection(
            [&](database::Db& db) -> Result<ModelStatsMap> { return load_model_stats(db, task, models, kStartMs); }));
    }

private:
    int m_count = 0;
};

TEST_F(TrustTest, TrustNeedsFiveRatingsAndFourFifthsSatisfied) {
    struct Case {
        int positive;
        int negative;
        bool trusted;
    };
    // Both bounds are inclusive: 4 of 4 is too few ratings, 4 of 5 is exactly 0.8, 7 of 9 is about
    // 0.78 and 8 of 10 is 0.8 again.
    Case const cases[] = {{0, 0, false}, {4, 0, false}, {4, 1, true}, {7, 2, false}, {8, 2, true}};
    int index = 0;
    for (auto const& c : cases) {
        // Each case gets its own model, because the ratings of earlier cases stay in the database.
        std::string const model = fmt::format("model-{}", index++);
        for (int i = 0; i < c.positive; ++i)
            rate("code_generation", model, 1);
        for (int i = 0; i < c.negative; ++i)
            rate("code_generation", model, 0);
        EXPECT_EQ(trusted("code_generation", model), c.trusted) << c.positive << "/" << c.positive + c.negative;
    }
    // Other task types and other spellings never count.
    for (int i = 0; i < 5; ++i)
        rate("research", "shared", 1);
    EXPECT_FALSE(trusted("code_generation", "shared"));
    EXPECT_FALSE(trusted("research", "Shared"));
    EXPECT_TRUE(trusted("research", "shared"));
}

TEST_F(TrustTest, WeightsHalveEveryThirtyDaysInsideTheWindow) {
    struct Case {
        double age_days;
        std::optional<double> weight;  // none: outside the window
    };
    // The weight is 2^(-age / 30). 179 days still gives about 0.016, while exactly 180 is already
    // outside. A rating three days in the future is held at 1.0 instead of growing to 2^0.1, about
    // 1.07.
    Case const cases[] = {{0, 1.0}, {30, 0.5}, {60, 0.25}, {179, std::pow(2.0, -179.0 / 30.0)}, {180, std::nullopt},
                          {-3, 1.0}};
    int index = 0;
    for (auto const& c : cases) {
        std::string const model = fmt::format("w{}", index++);
        rate("code_generation", model, 1, c.age_days);
        auto const found = stats({model});
        SCOPED_TRACE(c.age_days);
        if (!c.weight) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1U);
        EXPECT_NEAR(found.at(model).positive_weight, *c.weight, 1e-12);
        EXPECT_EQ(found.at(model).negative_weight, 0.0);
    }
}

TEST_F(TrustTest, CostsCountUndecayedAndOnlyWhenPresent) {
    rate("code_generation", "a", 0, 60, 2.0);
    rate("code_generation", "a", 1, 0, std::nullopt);
    rate("code_generation", "a", 0, 0, 0.0);
    rate("code_generation", "b", 1, 0, 1.0);
    auto const found = stats({"a"});  // b is not a candidate
    ASSERT_EQ(found.size(), 1U);
    // Positive is 1.0 from the fresh rating; negative is 0.25 (two half-lives) + 1.0 = 1.25. The
    // cost sum stays 2.0 where decay would make it 0.5, and the count is 2 because a cost of 0.0
    // is counted and a null one is not.
    EXPECT_EQ(found.at("a"), (ModelStats{1.0, 1.25, 2.0, 2}));
    EXPECT_TRUE(stats({}).empty());
}

TEST(CostTierTest, FirstContainedNameDecides) {
    struct Case {
        char const* model;
        double tier;
    };
    // Matching is case-sensitive, so x/OPUS misses the 1.0 of opus. gemini-3.1-pro-preview gets
    // 0.5 while gemini-x gets 0.2, so reordering the name checks can change a tier.
    Case const cases[] = {{"anthropic/claude-opus-4.6", 1.0},
                          {"openai/gpt-5.3", 0.8},
                          {"anthropic/claude-sonnet-4.5", 0.5},
                          {"google/gemini-3.1-pro-preview", 0.5},
                          {"google/gemini-2.5-flash", 0.2},
                          {"anthropic/claude-haiku-4.5", 0.2},
                          {"minimax/minimax-m2.5", 0.2},
                          {"z-ai/glm-5.1", 0.5},
                          {"x/OPUS", 0.5},
                          {"google/gemini-x", 0.2}};
    for (auto const& c : cases)
        EXPECT_EQ(model_cost_tier(c.model), c.tier) << c.model;
}

// Each draw advances the generator, so a test must draw with the same parameters and in the same
// order as the ranking does. Scores can then be compared for exact equality.
double beta_draw(double alpha, double beta, RankingGenerator& generator) {
    return boost::random::beta_distribution<double>(alpha, beta)(generator);
}

TEST(SampleRankingsTest, PriorsAddByTheirSampleSize) {
    struct Case {
        CommunityPrior prior;
        double alpha;
        double beta;
    };
    // The prior is scaled by sample_size / 50, at most 1, and added to Beta(1, 1): 25 samples give
    // 1 + 4 * 0.5 = 3 and 1 + 2 * 0.5 = 2. A zero, negative or infinite parameter discards the
    // whole prior.
    Case const cases[] = {
        {{4.0, 2.0, 25}, 3.0, 2.0},                              // half
        {{4.0, 2.0, 50}, 5.0, 3.0},                              // whole
        {{4.0, 2.0, 500}, 5.0, 3.0}, {{4.0, 2.0, 0}, 1.0, 1.0},  // nothing
        {{0.0, 2.0, 50}, 1.0, 1.0},                              // unusable: ignored
        {{4.0, -1.0, 50}, 1.0, 1.0}, {{4.0, std::numeric_limits<double>::infinity(), 50}, 1.0, 1.0},
    };
    std::vector<std::string> const candidates{"m"};
    for (auto const& c : cases) {
        CommunityPriorMap const priors{{"m", c.prior}};
        RankingGenerator generator(7);
        RankingGenerator expected_generator(7);
        auto const ranked = sample_model_rankings(candidates, {}, &priors, generator, 0.1);
        ASSERT_EQ(ranked.size(), 1U);
        EXPECT_EQ(ranked[0].score, beta_draw(c.alpha, c.beta, expected_generator))
            << c.prior.alpha << " " << c.prior.beta << " " << c.prior.sample_size;
    }
}

TEST(SampleRankingsTest, CostPenaltyIsRelativeToTheDearestObservedModel) {
    // The last two fields are cost sum and count, so the averages are 4 / 2 = 2.0 and 1 / 1 = 1.0.
    // The penalty is 0.1 times the average over the dearest one: 0.1 and 0.05. The haiku model has
    // no cost of its own and uses its tier, 0.1 * 0.2 = 0.02.
    ModelStatsMap const stats{{"dear", {0, 0, 4.0, 2}}, {"cheap", {0, 0, 1.0, 1}}};
    std::vector<std::string> const candidates{"dear", "cheap", "x/claude-haiku"};
    RankingGenerator generator(11);
    RankingGenerator expected(11);
    auto const ranked = sample_model_rankings(candidates, stats, nullptr, generator, 0.1);
    std::map<std::string, double> score;
    for (auto const& r : ranked)
        score[r.model_id] = r.score;
    // The ranking is sorted by score, so results are looked up by id, while the expected draws
    // follow candidate order.
    EXPECT_DOUBLE_EQ(score["dear"], beta_draw(1, 1, expected) - 0.1);
    EXPECT_DOUBLE_EQ(score["cheap"], beta_draw(1, 1, expected) - 0.05);
    EXPECT_DOUBLE_EQ(score["x/claude-haiku"], beta_draw(1, 1, expected) - 0.02);
}

TEST(SampleRankingsTest, NoRecordedCostMeansNoPenalty) {
    ModelStatsMap const stats{{"a", {2.0, 1.0, 0.0, 0}}};
    std::vector<std::string> const candidates{"a", "anthropic/claude-opus-4.6"};
    RankingGenerator generator(3);
    RankingGenerator expected(3);
    auto ranked = sample_model_rankings(candidates, stats, nullptr, generator, 0.1);
    std::map<std::string, double> score;
    for (auto const& r : ranked)
        score[r.model_id] = r.score;
    // Alpha is 1 + 2 and beta 1 + 1. With no recorded cost to compare against, even the opus name
    // with its tier of 1.0 pays nothing.
    EXPECT_EQ(score["a"], beta_draw(3.0, 2.0, expected));
    EXPECT_EQ(score["anthropic/claude-opus-4.6"], beta_draw(1, 1, expected));
}

TEST(SampleRankingsTest, SortsBestFirstAndANaNScoreDoesNotMove) {
    // A thousand ratings each way push the draws close to 0 and 1, so the order of low and high
    // does not in practice depend on the seed.
    ModelStatsMap const stats{{"low", {0, 1000, 1.0, 1}},
                              {"nan", {0, 0, std::numeric_limits<double>::quiet_NaN(), 1}},
                              {"high", {1000, 0, 1.0, 1}}};
    RankingGenerator generator(5);
    std::vector<std::string> const sorted_candidates{"low", "high"};
    auto plain = sample_model_rankings(sorted_candidates, stats, nullptr, generator, 0.1);
    EXPECT_EQ(plain[0].model_id, "high");

    std::vector<std::string> const candidates{"low", "nan", "high"};
    auto ranked = sample_model_rankings(candidates, stats, nullptr, generator, 0.1);
    ASSERT_EQ(ranked.size(), 3U);
    EXPECT_TRUE(std::isnan(ranked[1].score));
    // high stays behind low here, though it wins without the NaN entry between them. NaN compares
    // false with every number, so neither neighbour is ordered past it.
    EXPECT_EQ(ranked[0].model_id, "low");
    EXPECT_EQ(ranked[1].model_id, "nan");
    EXPECT_EQ(ranked[2].model_id, "high");
}

TEST(SampleRankingsTest, RepeatedCandidatesDrawTwiceAndEmptyGivesNothing) {
    RankingGenerator generator(9);
    std::vector<std::string> const twice{"m", "m"};
    auto ranked = sample_model_rankings(twice, {}, nullptr, generator, 0.1);
    ASSERT_EQ(ranked.size(), 2U);
    EXPECT_NE(ranked[0].score, ranked[1].score);
    EXPECT_TRUE(sample_model_rankings({}, {}, nullptr, generator, 0.1).empty());
}

}  // namespace
}  // namespace tavro::orchestrator
