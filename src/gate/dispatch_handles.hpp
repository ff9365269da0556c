#pragma once
// What the gate answers an operation with, the optional context the page sends with it, and what a
// dispatching command gets back when it redeems a handle. Pure values and their one JSON form;
// minting and consuming live on ToolAuthorizationState. Safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "gate/classification.hpp"

namespace tavro::gate {

inline constexpr std::string_view kDispatchRefused =
    "Dispatch refused: no valid host authorization for this operation.";
// Every dispatcher's answer to a handle minted for another conversation than its call's.
inline constexpr std::string_view kDispatchOtherConversation =
    "Dispatch refused: the authorization was granted in another conversation.";
// A handle lives this long and serves one use.
inline constexpr std::int64_t kDispatchHandleSecs = 300;

// Every member optional; unknown members are ignored.
struct OperationContext {
    std::optional<std::string> command = std::nullopt;
    std::optional<std::string> cwd = std::nullopt;
    std::optional<std::string> host = std::nullopt;
    std::optional<std::string> target = std::nullopt;
    std::uint64_t cost_micros = 0;
    bool operator==(OperationContext const&) const = default;
};

enum class DecisionKind { Allow, Deny, Prompt };
enum class PromptKind { OneShot, Session };
std::string_view decision_kind_name(DecisionKind kind);
std::string_view prompt_kind_name(PromptKind kind);

// Built only through the three constructors, which fix the class text each answer shows.
struct AuthorizationDecision {
    DecisionKind decision = DecisionKind::Deny;
    std::optional<PromptKind> prompt_kind;
    std::string operation_class;
    std::string description;
    bool is_destructive = false;
    std::optional<std::string> handle;   // only an allow
    std::optional<std::string> binding;  // only a prompt
    bool operator==(AuthorizationDecision const&) const = default;

    static AuthorizationDecision deny(OperationClass operation_class);
    static AuthorizationDecision allow(OperationClass operation_class, std::optional<std::string> handle);
    static AuthorizationDecision prompt(OperationClass operation_class, PromptKind kind, std::string description,
                                        bool is_destructive, std::optional<std::string> binding);
};

// "promptKind" always written (null without one); "handle" and "binding" left out when absent.
nlohmann::ordered_json to_ordered_json(AuthorizationDecision const& decision);

struct DispatchRedemption {
    std::string conversation_id;
    std::optional<std::string> lease_id;
    bool operator==(DispatchRedemption const&) const = default;
};

// What a skill run's call arguments name, as the page hands them to the run: "skill_slug" and
// "cwd" (strings), "argv" (strings) and "env" (an object of strings; a value that is no object is
// not passed to the run, so it is read as no env). None when one of them is missing or mistyped.
struct SkillCall {
    std::string skill_slug;
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> env;
};
std::optional<SkillCall> read_skill_call(nlohmann::json const& call_args);

// The binding an allowed operation's handle carries, from what the dispatcher will run: the call
// arguments on publisher routes, command and cwd for shell, slug, argv, folder and env for skill,
// the url for web. None when those inputs are missing or mistyped, so the operation can never be
// dispatched.
std::optional<std::string> binding_for_operation(ToolRoute route, OperationContext const& context,
                                                 nlohmann::json const* call_args);

}  // namespace tavro::gate

namespace tavro {

template <>
struct JsonRead<gate::OperationContext> {
    static Result<gate::OperationContext> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
