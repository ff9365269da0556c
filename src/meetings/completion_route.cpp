/*
 * Chooses the agent or vendor for a completion and sorts agent error texts into those worth a
 * second try and the rest. The resolver first takes the agent suggested by the model name, then
 * scans for a usable one, and settles on the vendor when both give nothing. Whether the chosen
 * agent is also handed the model name is a separate decision, made by handed_model, because the
 * scan can pick an agent the name does not belong to.
 */
#include "meetings/completion_route.hpp"

#include <array>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::meetings {

namespace {

constexpr std::string_view kLmStudio = "lmstudio";
// Decides the agent when the name is empty, "auto" or unknown, or when the agent it suggests is
// not usable.
constexpr std::array<std::string_view, 5> kScanOrder = {"claude-code", "codex", "gemini", "grok", "lmstudio"};

// Entries must be lower case, since only the error text is lowered before the search. The size
// must equal the number of entries: a spare slot would be an empty view, which is found in every
// text, so every error would count as a fallback error.
constexpr std::array<std::string_view, 29> kFallbackTexts = {
    // sign-in
    "authentication required", "auth required", "invalid api key", "login required", "not logged in",
    "please run /login", "could not load aws credentials", "could not load credentials from any providers",
    // capacity
    "rate limit", "rate-limit", "ratelimit", "too many requests", "quota", "usage limit", "usage_limit",
    "insufficient_quota", "resource exhausted", "resource_exhausted", "overloaded", "capacity", "429",
    // transport
    "provider runtime socket error", "provider runtime socket closed", "failed to connect to provider runtime",
    "failed to authenticate provider runtime socket", "failed to send provider runtime request",
    "failed to send provider prompt", "provider runtime socket reset", "os error 10054"};

bool is_codex_name(std::string_view lower) {
    return lower.starts_with("gpt-") || lower.starts_with("o1") || lower.starts_with("o3") || lower.starts_with("o4");
}

struct Preference {
    std::string_view agent;
    // A forced agent is chosen without looking at its status, so the route can name one that the
    // list shows as unavailable.
    bool forced = false;
};

// Expects a trimmed, lower-case id. The part before the first slash is ignored for most checks, so
// "openai/gpt-5" suggests codex. The LM Studio checks must stay ahead of the codex one:
// "lmstudio/gpt-oss" has the base "gpt-oss", which would otherwise go to codex.
std::optional<Preference> preferred_agent(std::string_view id) {
    std::size_t slash = id.find('/');
    std::string_view base = slash == std::string_view::npos ? id : id.substr(slash + 1);
    if (base.starts_with("claude-")) return Preference{"claude-code"};
    if (base.starts_with("gemini-")) return Preference{"gemini"};
    if (base.starts_with("grok-")) return Preference{"grok"};
    if (id.starts_with("lmstudio/")) return Preference{kLmStudio, true};
    if (base.starts_with("lmstudio-")) return Preference{kLmStudio, true};
    if (is_codex_name(base)) return Preference{"codex"};
    return std::nullopt;
}

bool usable(std::vector<agents::ProviderAgentStatus> const& agents, std::string_view type) {
    for (auto const& agent : agents) {
        if (agent.type == type && agent.available && agent.authenticated) return true;
    }
    return false;
}

// Gives the model name to pass to the chosen agent, in its original letter case, or nothing to
// leave the agent on its default.
std::optional<std::string> handed_model(std::string_view agent, std::string_view model) {
    std::string m = unicode::trim(model);
    if (m.empty() || ascii_iequals(m, "auto")) return std::nullopt;
    std::size_t slash = m.find('/');
    if (agent == kLmStudio) {
        if (slash == std::string::npos) return m;
        // Only the first slash separates the publisher, so "lmstudio/qwen/qwen3" gives
        // "qwen/qwen3"; a name under another publisher gives nothing.
        if (slash != kLmStudio.size() || !ascii_iequals(std::string_view(m).substr(0, slash), kLmStudio)) {
            return std::nullopt;
        }
        std::string rest = unicode::trim(std::string_view(m).substr(slash + 1));
        if (rest.empty()) return std::nullopt;
        return rest;
    }
    // The other agents get bare names only: "anthropic/claude-x" can still select claude-code, but
    // runs its default model.
    if (slash != std::string::npos) return std::nullopt;
    std::string lower = ascii_lower(m);
    bool matches = agent == "codex"         ? is_codex_name(lower)
                   : agent == "claude-code" ? lower.starts_with("claude-")
                   : agent == "gemini"      ? lower.starts_with("gemini-")
                   : agent == "grok"        ? lower.starts_with("grok-")
                                            : false;
    if (!matches) return std::nullopt;
    return m;
}

}  // namespace

CompletionRoute resolve_completion_route_from_agents(std::vector<agents::ProviderAgentStatus> const& agents,
                                                     std::string_view model) {
    std::string id = ascii_lower(unicode::trim(model));
    std::optional<std::string_view> chosen;
    auto preference = preferred_agent(id);
    // With "gpt-5" requested, codex not usable and gemini usable, the scan below picks gemini, and
    // handed_model then drops the name because it lacks the "gemini-" prefix.
    if (preference && (preference->forced || usable(agents, preference->agent))) chosen = preference->agent;
    if (!chosen) {
        for (std::string_view type : kScanOrder) {
            if (usable(agents, type)) {
                chosen = type;
                break;
            }
        }
    }
    if (!chosen) return TavroModelsRoute{std::string(kFallbackCompletionModel)};
    // Passes the caller's model, not the lowered id, so the agent sees the name as it was written.
    return ProviderAgentRoute{std::string(*chosen), handed_model(*chosen, model)};
}

bool is_provider_fallback_error(std::string_view error) {
    std::string lower = ascii_lower(error);
    for (std::string_view text : kFallbackTexts) {
        if (lower.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tavro::meetings
