#pragma once
// What the gate knows about an operation before it looks at leases: its route, its class, the text
// of its prompt and its binding (the digest of exactly what will run, which a dispatch handle
// carries). Pure: no clock, no store, no settings; safe from any thread. Every dispatching command
// computes its binding again with the same function, so these texts must never change.
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tavro::gate {

enum class ToolRoute { Gateway, Tavro, Mcp, Shell, Skill, Web };

// The route's name: "gateway", "tavro", "mcp", "shell", "skill", "web".
std::string_view route_name(ToolRoute route);
// Exactly one of the six names (case-sensitive, untrimmed); "Unknown tool route: {}" otherwise.
Result<ToolRoute> parse_route(std::string_view text);
bool is_publisher_route(ToolRoute route);

enum class OperationClass { TrustedRead, HighRisk, Unclassified };
std::string_view operation_class_name(OperationClass operation_class);

struct OperationRequirement {
    std::string_view publisher_slug;
    std::string_view tool_name;
    std::string_view description;
    bool destructive = false;
};

// The words of a tool name: fully lower-cased, split at everything but ASCII letters and digits.
std::vector<std::string> operation_tokens(std::string_view tool_name);
bool is_read_operation(std::string_view tool_name);
bool is_high_risk_operation(std::string_view tool_name);
std::optional<OperationRequirement> matching_requirement(std::string_view publisher_slug, std::string_view tool_name);
OperationClass classify_operation(std::string_view publisher_slug, std::string_view tool_name);
// (description, destructive) of the prompt for an operation of `operation_class`.
std::pair<std::string, bool> prompt_metadata(OperationClass operation_class, std::string_view publisher_slug,
                                             std::string_view tool_name);

// Bindings: 64 lower-case hex digits of SHA-256 over NUL-joined texts.
std::string binding_for_url(std::string_view url);
std::string binding_for_command(std::string_view command);
// The working directory is resolved to its real path when it exists; otherwise the text as given.
// An empty directory text binds unlike an absent one.
std::string binding_for_shell(std::string_view command, std::optional<std::string_view> cwd);
// Also binds the resolved working directory and the environment, so one approval of a skill run
// never covers the same arguments in another folder or environment. Without cwd and env it is the
// binding of slug and arguments alone.
std::string binding_for_skill(std::string_view skill_slug, std::vector<std::string> const& argv,
                              std::optional<std::string_view> cwd = std::nullopt,
                              std::map<std::string, std::string> const& env = {});
// An object loses its top-level "_x402_payment" and "connection_id"; anything else is used as is.
nlohmann::json normalized_args_json(nlohmann::json const& args);
std::string binding_for_publisher_args(nlohmann::json const& args);

}  // namespace tavro::gate
