#pragma once
// Who answers a task: the worker kind and the model, from the classification and the user's
// capabilities; the display names used in transition texts; the failure predicates and the choice
// of the next model after a reroutable failure.
//
// Everything but reroute_on_failure is pure and safe from any thread.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/types.hpp"

namespace tavro::database {
class Db;
}

namespace tavro::orchestrator {

// Two spellings of the Opus id on purpose: each list has its own.
inline constexpr std::array<std::string_view, 2> STRONG_MODELS{"anthropic/claude-opus-4-6", "openai/gpt-5.3"};
inline constexpr std::array<std::string_view, 7> EVERYDAY_MODELS{
    "minimax/minimax-m2.5",       "google/gemini-3-flash-preview", "google/gemini-2.5-flash",
    "anthropic/claude-haiku-4.5", "moonshotai/kimi-k2.5",          "z-ai/glm-5.1",
    "anthropic/claude-sonnet-4"};
inline constexpr std::array<std::string_view, 3> LARGE_CONTEXT_FALLBACKS{
    "google/gemini-3.1-pro-preview", "google/gemini-3-flash-preview", "anthropic/claude-opus-4.6"};
inline constexpr std::string_view PRIVATE_MODEL_ID = "organization/private-model";
inline constexpr std::string_view EMPTY_CATALOG_MODEL = "arcee-ai/trinity-large-thinking";
inline constexpr std::string_view kPrivatePublisherSlug = "tavro-private-models";

RoutingDecision route(TaskClassification const& classification, UserCapabilities const& capabilities);

// The installed skill of each slug (the first with that exact slug), in the slugs' order; unknown
// slugs are skipped.
std::vector<SkillRef> resolve_skills(std::span<std::string const> slugs, std::span<SkillRef const> installed);

// The first large-context model not yet tried, or none.
std::optional<std::string> get_large_context_fallback(std::span<std::string const> tried);

// Exact lookups; anything unknown comes back unchanged.
std::string humanize_model_id(std::string_view model_id);
std::string humanize_task_type(std::string_view task_type);

// Substring rules on the error's text only.
bool is_context_overflow_error(std::string_view error);
bool is_reroutable_error(std::string_view error);
bool is_network_transport_error(std::string_view error);

struct Reroute {
    std::string model_id;
    std::string reason;

    bool operator==(Reroute const&) const = default;
};

// The next model after a reroutable failure: an untried available model the user rated helpful
// for the task type (ratings read anew from eval_signals each call), else the preference list,
// else the first untried available model; none when every available model was tried. Never fails:
// a database problem only leaves the ratings out. Blocking: run it on the blocking pool.
std::optional<Reroute> reroute_on_failure(database::Db& db, std::string_view task_type,
                                          std::span<std::string const> tried, std::span<std::string const> available,
                                          TaskClassification const& classification);

}  // namespace tavro::orchestrator
