#pragma once
// What the user's ratings (eval_signals) say about a model for a task type: a trust verdict,
// decayed statistics over the last 180 days, and a Thompson-sampling ranking with a cost penalty.
//
// The database functions block on the caller's connection (run them on the blocking pool); the
// rest is pure. Nothing is cached between calls.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::database {
class Db;
}

namespace tavro::orchestrator {

struct TrustScore {
    std::string task_type;
    std::string model_id;
    std::uint32_t positive = 0;
    std::uint32_t negative = 0;
};

struct SignalRow {
    std::string model_id;
    std::int32_t satisfaction = 0;
    std::optional<double> cost;
    std::int64_t created_at = 0;
};

struct ModelStats {
    double positive_weight = 0.0;
    double negative_weight = 0.0;
    double cost_sum = 0.0;         // undecayed
    std::uint32_t cost_count = 0;  // rows with a cost
    bool operator==(ModelStats const&) const = default;
};
using ModelStatsMap = std::map<std::string, ModelStats>;  // ascending byte order of the ids

struct ModelRanking {
    std::string model_id;
    double score = 0.0;
    bool operator==(ModelRanking const&) const = default;
};

struct CommunityPrior {
    double alpha = 0.0;
    double beta = 0.0;
    std::uint64_t sample_size = 0;
    bool operator==(CommunityPrior const&) const = default;
};
using CommunityPriorMap = std::map<std::string, CommunityPrior>;

inline constexpr std::uint32_t kTrustMinRatings = 5;
inline constexpr double kTrustMinShare = 0.8;
inline constexpr std::int64_t kStatsWindowMs = 15'552'000'000;  // 180 days
inline constexpr std::int64_t kHalfLifeMs = 2'592'000'000;      // 30 days
inline constexpr double kPriorFullWeightSamples = 50.0;

// The generator every ranking draws from; seeded by the caller.
using RankingGenerator = std::mt19937_64;

Result<TrustScore> get_trust_score(database::Db& db, std::string_view task_type, std::string_view model_id);
// At least 5 ratings and at least 80 % satisfied; any error is false.
bool is_trusted(database::Db& db, std::string_view task_type, std::string_view model_id);

// Ratings of the task type newer than `window_start_ms` for the models, ordered by model id;
// unreadable rows are left out, a statement that cannot run gives none.
std::vector<SignalRow> query_signals(database::Db& db, std::string_view task_type, std::int64_t window_start_ms,
                                     std::span<std::string const> model_ids);
// The decayed statistics at `now_ms` (half weight every 30 days); models without a rating in the
// window have no entry. Any error gives an empty map.
ModelStatsMap load_model_stats(database::Db& db, std::string_view task_type, std::span<std::string const> candidates,
                               std::int64_t now_ms);
// The decay weight of a rating `age_ms` old (a negative age counts as new).
double decay_weight(std::int64_t age_ms);

// A fixed relative price from the model's name (1.0 for "opus" down to 0.2).
double model_cost_tier(std::string_view model_id);

// One Beta draw per candidate (priors added by sample size), minus the cost penalty, sorted best
// first; equal or incomparable scores keep candidate order.
std::vector<ModelRanking> sample_model_rankings(std::span<std::string const> candidates, ModelStatsMap const& stats,
                                                CommunityPriorMap const* priors, RankingGenerator& generator,
                                                double cost_weight);

}  // namespace tavro::orchestrator
