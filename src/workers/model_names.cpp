/*
 * Turns a model id into a readable name by scanning a fixed compile-time table from the top, and
 * falls back to the id itself.
 */
#include "workers/model_names.hpp"

#include <array>
#include <utility>

namespace tavro::chat_model_worker {
namespace {

// The size is written out, so a new row needs it raised: too many rows fail to compile, too few
// leave empty pairs at the end. Names repeat across ids, so a name cannot be mapped back to one
// id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kModelDisplayNames = {{
    {"openai/gpt-5", "GPT-5"},
    {"openai/gpt-5.3", "GPT-5.3"},
    {"openai/gpt-4o", "GPT-4o"},
    {"openai/gpt-4o-mini", "GPT-4o Mini"},
    {"z-ai/glm-5.1", "GLM 5.1"},
    {"moonshotai/kimi-k3", "Kimi K3"},
    {"moonshotai/kimi-k2.5", "Kimi K2.5"},
    {"google/gemini-2.5-pro", "Gemini Pro"},
    {"google/gemini-2.5-flash", "Gemini Flash"},
    {"google/gemini-3.1-pro-preview", "Gemini 3.1 Pro"},
    {"google/gemini-3-flash-preview", "Gemini 3 Flash"},
    {"anthropic/claude-opus-4-6", "Claude Opus"},
    {"anthropic/claude-opus-4.5", "Claude Opus"},
    {"anthropic/claude-opus-4.6", "Claude Opus 4.6"},
    {"anthropic/claude-sonnet-4", "Claude Sonnet"},
    {"anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6"},
    {"anthropic/claude-haiku-4.5", "Claude Haiku"},
    {"us.anthropic.claude-sonnet-4", "Claude Sonnet 4"},
    {"us.anthropic.claude-sonnet-4-6", "Claude Sonnet 4.6"},
    {"us.anthropic.claude-opus-4-6-v1", "Claude Opus 4.6"},
    {"organization/private-model", "Private Models"},
}};

}  // namespace

std::string model_display_name(std::string_view model_id) {
    for (auto const& [id, name] : kModelDisplayNames) {
        // Whole ids are compared, so "openai/gpt-5" does not catch "openai/gpt-5.3" and row order
        // does not matter.
        if (id == model_id) return std::string(name);
    }
    return std::string(model_id);
}

}  // namespace tavro::chat_model_worker
