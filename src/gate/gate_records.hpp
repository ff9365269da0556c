#pragma once
// The gate's stored records (capability leases, standing policies, requested capabilities) and the
// records of the bundle proposal, with their one JSON form: compact, members in declared order,
// every member written (null when absent) except where a record says otherwise. The same strict
// readers serve stored rows and command arguments, so both fail with the same texts ("missing
// field `x`", "duplicate field `x`", "invalid type: ..., expected struct LeaseBudgets").
// Pure values; safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::gate {

// With `skill_slug` the rule covers only skill runs of that skill (a grant from a skill's prompt);
// without it, shell lines and skill runs of the program alike. "skillSlug" is written only when set,
// so a rule stored without one reads and writes back byte for byte.
struct CommandRule {
    std::string program;
    std::optional<std::string> skill_slug = std::nullopt;
    bool operator==(CommandRule const&) const = default;
};

struct PublisherRule {
    std::string publisher_slug;
    bool allow_high_risk = false;
    std::optional<std::string> target = std::nullopt;
    bool operator==(PublisherRule const&) const = default;
};

struct Exclusion {
    std::optional<std::string> route = std::nullopt;
    std::optional<std::string> publisher_slug = std::nullopt;
    std::optional<std::string> tool_name = std::nullopt;
    std::optional<std::string> host = std::nullopt;
    std::optional<std::string> program = std::nullopt;
    bool operator==(Exclusion const&) const = default;
};

struct LeasePredicates {
    std::vector<CommandRule> command_rules;
    std::vector<std::string> network_hosts;
    std::vector<PublisherRule> publisher_ops;
    std::vector<Exclusion> exclusions;
    bool operator==(LeasePredicates const&) const = default;
};

struct LeaseBudgets {
    std::optional<std::uint64_t> max_calls = std::nullopt;
    std::uint64_t calls_used = 0;
    std::optional<std::uint64_t> max_spend_micros = std::nullopt;
    std::uint64_t spend_used_micros = 0;
    std::optional<std::string> asset = std::nullopt;
    std::optional<std::uint64_t> max_calls_per_window = std::nullopt;
    std::optional<std::int64_t> window_secs = std::nullopt;
    std::optional<std::string> window_ends_at = std::nullopt;
    std::uint64_t calls_in_window = 0;
    bool operator==(LeaseBudgets const&) const = default;

    // Whether these budgets may pay `cost` micro-units of `asset` (asset compared ignoring ASCII case).
    bool admits_spend(std::uint64_t cost, std::string_view quote_asset) const;
};

struct CapabilityLease {
    std::string id;
    std::string conversation_id;
    std::string label;
    std::string created_at;
    std::string expires_at;
    bool revoked = false;
    std::optional<std::string> source_policy_id = std::nullopt;
    LeasePredicates predicates;
    LeaseBudgets budgets;
    bool operator==(CapabilityLease const&) const = default;
};

struct StandingPolicy {
    std::string id;
    std::string label;
    bool enabled = false;
    std::int64_t max_duration_secs = 0;
    LeasePredicates predicates;
    LeaseBudgets budgets;
    std::string created_at;
    std::string updated_at;
    bool operator==(StandingPolicy const&) const = default;
};

// What the policy editor sends; absent members take their defaults.
struct StandingPolicyInput {
    std::string label;
    bool enabled = false;
    std::int64_t max_duration_secs = 0;
    LeasePredicates predicates;
    LeaseBudgets budgets;
};

// What an approval asks for. The four optional texts are left out of the JSON when absent.
struct RequestedCapability {
    std::string route;
    std::string publisher_slug;
    std::string tool_name;
    std::string operation_class;
    std::string description;
    bool is_destructive = false;
    std::optional<std::string> command = std::nullopt;
    std::optional<std::string> host = std::nullopt;
    std::optional<std::string> target = std::nullopt;
    std::optional<std::string> binding = std::nullopt;
    // Route skill: the skill the run belongs to, so a task lease granted here covers that skill only.
    std::optional<std::string> skill_slug = std::nullopt;
    bool operator==(RequestedCapability const&) const = default;
};

struct BundleRequest {
    std::string profile;
    std::vector<std::string> extra_commands;
    std::vector<PublisherRule> publisher_ops;
    std::vector<std::string> network_hosts;
    std::vector<Exclusion> exclusions;
    std::int64_t duration_secs = 0;
    std::optional<std::uint64_t> max_calls = std::nullopt;
    std::optional<std::uint64_t> max_spend_micros = std::nullopt;
    std::optional<std::string> asset = std::nullopt;
};

struct ProposedBundle {
    std::string label;
    std::int64_t duration_secs = 0;
    LeasePredicates predicates;
    LeaseBudgets budgets;
    bool operator==(ProposedBundle const&) const = default;
};

// Declared-order JSON values.
nlohmann::ordered_json to_ordered_json(CommandRule const& rule);
nlohmann::ordered_json to_ordered_json(PublisherRule const& rule);
nlohmann::ordered_json to_ordered_json(Exclusion const& exclusion);
nlohmann::ordered_json to_ordered_json(LeasePredicates const& predicates);
nlohmann::ordered_json to_ordered_json(LeaseBudgets const& budgets);
nlohmann::ordered_json to_ordered_json(CapabilityLease const& lease);
nlohmann::ordered_json to_ordered_json(StandingPolicy const& policy);
nlohmann::ordered_json to_ordered_json(RequestedCapability const& requested);
nlohmann::ordered_json to_ordered_json(ProposedBundle const& bundle);

// Compact texts, as stored in the gate's JSON columns.
std::string lease_text(CapabilityLease const& lease);
std::string policy_text(StandingPolicy const& policy);
std::string requested_text(RequestedCapability const& requested);

// Reads of a stored text; errors carry the reader's message with its position.
Result<CapabilityLease> read_lease_text(std::string_view text);
Result<StandingPolicy> read_policy_text(std::string_view text);
Result<RequestedCapability> read_requested_text(std::string_view text);

}  // namespace tavro::gate

namespace tavro {

#define TAVRO_GATE_RECORD_READER(type)                                                     \
    template <>                                                                            \
    struct JsonRead<gate::type> {                                                          \
        static Result<gate::type> read(nlohmann::json const& value, ReadContext& context); \
    }
TAVRO_GATE_RECORD_READER(CommandRule);
TAVRO_GATE_RECORD_READER(PublisherRule);
TAVRO_GATE_RECORD_READER(Exclusion);
TAVRO_GATE_RECORD_READER(LeasePredicates);
TAVRO_GATE_RECORD_READER(LeaseBudgets);
TAVRO_GATE_RECORD_READER(CapabilityLease);
TAVRO_GATE_RECORD_READER(StandingPolicy);
TAVRO_GATE_RECORD_READER(StandingPolicyInput);
TAVRO_GATE_RECORD_READER(RequestedCapability);
TAVRO_GATE_RECORD_READER(BundleRequest);
#undef TAVRO_GATE_RECORD_READER

}  // namespace tavro
