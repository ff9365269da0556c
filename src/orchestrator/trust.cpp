/*
 * Turns stored satisfaction signals into two answers: whether a model is trusted for a task type,
 * and in what order candidate models should be tried. Trust uses plain counts over all stored
 * signals and a fixed threshold. Ranking first condenses recent signals into weights that fade
 * with age, then draws a random quality for each candidate from a beta distribution and subtracts
 * a cost penalty. Database failures never escape the trust check or the statistics: they end as
 * "not trusted" or as fewer rows.
 */
#include "orchestrator/trust.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include <boost/random/beta_distribution.hpp>

#include "database/sqlite.hpp"

namespace tavro::orchestrator {

namespace {

// SUM over no rows is NULL in SQL, so COALESCE turns an unknown model into the counts 0 and 0.
constexpr std::string_view kTrustCounts =
    "SELECT COALESCE(SUM(CASE WHEN satisfaction = 1 THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN satisfaction = 0 THEN 1 ELSE 0 END), 0) "
    "FROM eval_signals WHERE task_type = ?1 AND model_id = ?2";

// One constant statement for any number of candidates: they come in as one JSON array.
constexpr std::string_view kWindowSignals =
    "SELECT model_id, satisfaction, cost, created_at FROM eval_signals "
    "WHERE task_type = ?1 AND created_at > ?2 AND model_id IN (SELECT value FROM json_each(?3)) "
    "ORDER BY model_id";

struct CostTier {
    std::string_view part;
    double tier;
};
// The first matching part wins, so the order matters: "gpt-5-mini" gets 0.8 from "gpt-5" and never
// reaches "mini". Matching is case-sensitive.
constexpr std::array<CostTier, 7> kCostTiers{{
    {"opus", 1.0},
    {"gpt-5", 0.8},
    {"sonnet", 0.5},
    {"pro", 0.5},
    {"flash", 0.2},
    {"haiku", 0.2},
    {"mini", 0.2},
}};

std::string json_array_of(std::span<std::string const> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : ids[i]) {
            auto const byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

// Needs at least one recorded cost, since 0 / 0 would be NaN.
double average_cost(ModelStats const& stats) { return stats.cost_sum / static_cast<double>(stats.cost_count); }

}  // namespace

Result<TrustScore> get_trust_score(database::Db& db, std::string_view task_type, std::string_view model_id) {
    auto counts = TRY(db.query_one<std::tuple<std::int64_t, std::int64_t>>(kTrustCounts, task_type, model_id));
    return TrustScore{std::string(task_type), std::string(model_id), static_cast<std::uint32_t>(std::get<0>(counts)),
                      static_cast<std::uint32_t>(std::get<1>(counts))};
}

bool is_trusted(database::Db& db, std::string_view task_type, std::string_view model_id) {
    auto score = get_trust_score(db, task_type, model_id);
    if (!score) return false;
    // Widened to 64 bits before adding, so that two large 32-bit counts cannot wrap around.
    std::uint64_t const total = std::uint64_t{score->positive} + score->negative;
    if (total == 0) return false;
    return total >= kTrustMinRatings &&
           static_cast<double>(score->positive) / static_cast<double>(total) >= kTrustMinShare;
}

// Reports no errors: a failed prepare or bind gives an empty list, and a failed step ends the read
// with the rows collected so far.
std::vector<SignalRow> query_signals(database::Db& db, std::string_view task_type, std::int64_t window_start_ms,
                                     std::span<std::string const> model_ids) {
    std::vector<SignalRow> rows;
    auto statement = db.prepare_cached(kWindowSignals);
    if (!statement) return rows;
    if (!statement->bind_all(task_type, window_start_ms, json_array_of(model_ids))) return rows;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped || *stepped == database::StepResult::Done) break;
        auto model = statement->get<std::string>(0);
        auto satisfaction = statement->get<std::int32_t>(1);
        auto cost = statement->get<std::optional<double>>(2);
        auto created = statement->get<std::int64_t>(3);
        // Skips just the row with an unreadable column; the ones after it are still read.
        if (!model || !satisfaction || !cost || !created) continue;
        rows.push_back(SignalRow{std::move(*model), *satisfaction, *cost, *created});
    }
    // The statement comes from a cache, so it is rewound for its next user instead of being left
    // in the middle of a read.
    statement->reset();
    return rows;
}

double decay_weight(std::int64_t age_ms) {
    // A signal dated in the future counts as brand new, so the weight never exceeds 1. It is 0.5
    // after one half-life and 0.25 after two.
    double const age = static_cast<double>(std::max<std::int64_t>(0, age_ms));
    return std::pow(2.0, age / -static_cast<double>(kHalfLifeMs));
}

// A candidate without signals in the window gets no entry, which the ranking treats as unknown
// quality and unknown cost.
ModelStatsMap load_model_stats(database::Db& db, std::string_view task_type, std::span<std::string const> candidates,
                               std::int64_t now_ms) {
    ModelStatsMap stats;
    std::int64_t const now = std::max<std::int64_t>(0, now_ms);
    for (auto const& row : query_signals(db, task_type, now - kStatsWindowMs, candidates)) {
        double const weight = decay_weight(now - row.created_at);
        auto& entry = stats[row.model_id];
        if (row.satisfaction == 1) {
            entry.positive_weight += weight;
        } else {
            entry.negative_weight += weight;
        }
        // Costs are not decayed: each recorded one counts equally in the average.
        if (row.cost) {
            entry.cost_sum += *row.cost;
            ++entry.cost_count;
        }
    }
    return stats;
}

double model_cost_tier(std::string_view model_id) {
    for (auto const& tier : kCostTiers) {
        if (model_id.find(tier.part) != std::string_view::npos) return tier.tier;
    }
    return 0.5;
}

std::vector<ModelRanking> sample_model_rankings(std::span<std::string const> candidates, ModelStatsMap const& stats,
                                                CommunityPriorMap const* priors, RankingGenerator& generator,
                                                double cost_weight) {
    // The reference is the highest average cost in `stats`, even if that model is not a candidate.
    // It stays 0 when no positive cost is known, which switches the penalty off.
    double reference = 0.0;
    for (auto const& [model, entry] : stats) {
        if (entry.cost_count == 0) continue;
        double const average = average_cost(entry);
        if (!std::isnan(average) && average > reference) reference = average;
    }
    std::vector<ModelRanking> rankings;
    rankings.reserve(candidates.size());
    for (auto const& model : candidates) {
        auto const found = stats.find(model);
        // Starting from 1 and 1 makes every quality equally likely for an unknown model. Weights
        // of 3 positive and 1 negative give 4 and 2, a mean of about 0.67.
        double alpha = 1.0;
        double beta = 1.0;
        if (found != stats.end()) {
            alpha += found->second.positive_weight;
            beta += found->second.negative_weight;
        }
        if (priors != nullptr) {
            if (auto prior = priors->find(model); prior != priors->end()) {
                auto const& p = prior->second;
                if (std::isfinite(p.alpha) && std::isfinite(p.beta) && p.alpha > 0 && p.beta > 0) {
                    // A prior gains influence with its sample size: half of the full-weight number
                    // adds half of its alpha and beta, and anything beyond the full number adds no
                    // more than the whole.
                    double const weight = std::min(static_cast<double>(p.sample_size) / kPriorFullWeightSamples, 1.0);
                    alpha += weight * p.alpha;
                    beta += weight * p.beta;
                }
            }
        }
        double theta = 0.5;
        // The distribution needs positive parameters; NaN fails the test as well and keeps the
        // neutral 0.5. Draws happen in candidate order, so reordering the candidates changes the
        // result even with the same seed.
        if (alpha > 0 && beta > 0) theta = boost::random::beta_distribution<double>(alpha, beta)(generator);
        double penalty = 0.0;
        if (cost_weight > 0 && reference > 0) {
            bool const observed = found != stats.end() && found->second.cost_count >= 1;
            double const estimate = observed ? average_cost(found->second) : model_cost_tier(model) * reference;
            // The most expensive known model pays the full `cost_weight`. With a weight of 0.1 and
            // a reference of 0.04, an average of 0.02 costs 0.05 points, and an unobserved "haiku"
            // model is assumed to cost 0.008 and pays 0.02.
            penalty = estimate / reference * cost_weight;
        }
        rankings.push_back(ModelRanking{model, theta - penalty});
    }
    // Insertion sort: stable, and well defined with a NaN, which compares false both ways and so
    // never moves past a neighbour (std::stable_sort needs a strict weak order, which NaN breaks).
    for (std::size_t i = 1; i < rankings.size(); ++i) {
        for (std::size_t j = i; j > 0 && rankings[j].score > rankings[j - 1].score; --j)
            std::swap(rankings[j], rankings[j - 1]);
    }
    return rankings;
}

}  // namespace tavro::orchestrator
