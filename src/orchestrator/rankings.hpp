#pragma once
// The models ranked for one task, best first, from the user's own ratings, the community's priors
// and each model's cost; and the skills text handed to a worker with the request.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orchestrator/trust.hpp"
#include "orchestrator/types.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

// Reproducible for equal inputs: the generator is seeded with ranking_seed. Never fails: a
// database that cannot be opened gives an empty list, missing priors a less informed one.
boost::asio::awaitable<std::vector<ModelRanking>> get_rankings_for_task(AppHandle& app, std::string conversation_id,
                                                                        std::string task_type,
                                                                        std::vector<std::string> candidates,
                                                                        double cost_weight);

// SipHash-1-3 (zero keys) over the task type, the candidates in order and the statistics by id.
std::uint64_t ranking_seed(std::string_view task_type, std::span<std::string const> candidates,
                           ModelStatsMap const& stats);

// The largest instruction file read (bytes).
inline constexpr std::uintmax_t kSkillFileMaxBytes = 1'048'576;

// "# Active Skills" with one section per readable skill, or "" when none contributes. Blocking
// (file reads); only a regular file named SKILL.md of at most kSkillFileMaxBytes whose canonical
// path lies inside a known skills folder (the open project's among them) is read, so a FIFO or
// device never hangs the thread and a path the page names elsewhere never reaches the model.
std::string load_skill_content_blocking(std::span<SkillRef const> skills,
                                        std::optional<std::string> const& project_root = std::nullopt);
// The same on the blocking pool.
boost::asio::awaitable<std::string> load_skill_content(AppHandle& app, std::vector<SkillRef> skills,
                                                       std::optional<std::string> project_root);

}  // namespace tavro::orchestrator
