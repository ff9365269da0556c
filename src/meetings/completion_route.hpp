#pragma once
// Where one completion goes: a usable local coding agent (the one the model name points at, else the
// first in a fixed order), or the vendor's model service with its one fixed model. And which agent
// failures look like sign-in, capacity or transport trouble, worth asking the vendor instead. Pure.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/oneshot_completion.hpp"

namespace tavro::meetings {

inline constexpr std::string_view kFallbackCompletionModel = "anthropic/claude-haiku-4.5";

struct ProviderAgentRoute {
    std::string agent_type;
    std::optional<std::string> model;  // none: the agent's own default

    bool operator==(ProviderAgentRoute const&) const = default;
};

struct TavroModelsRoute {
    std::string model;

    bool operator==(TavroModelsRoute const&) const = default;
};

using CompletionRoute = std::variant<ProviderAgentRoute, TavroModelsRoute>;

CompletionRoute resolve_completion_route_from_agents(std::vector<agents::ProviderAgentStatus> const& agents,
                                                     std::string_view model);

bool is_provider_fallback_error(std::string_view error);

}  // namespace tavro::meetings
