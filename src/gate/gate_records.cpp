/*
 * Converts the gate's records to ordered JSON and back, and decides whether a lease's budgets may
 * pay a quoted cost. Writers build from the inside out: a lease or policy calls the writers of its
 * predicates and budgets, which call those of their rules, and the text functions pass the
 * finished value to write_json. Readers mirror this through JsonRead specialisations, pulling
 * members by name from an ObjectReader and handing the filled record to finish. The two sides
 * share nothing but the member names, so a key renamed in a writer must be renamed in its reader
 * too, or stored rows stop reading back.
 */
#include "gate/gate_records.hpp"

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json_writer.hpp"

namespace tavro::gate {
namespace {

using nlohmann::ordered_json;

// Keeps "not set" apart from a set but empty value: an unset max_calls becomes null, while a
// max_calls of 0 becomes 0.
template <class T>
ordered_json gate_optional_json(std::optional<T> const& value) {
    if (!value) return nullptr;
    // Parentheses matter here: with braces, nlohmann may take the value as an initializer list and
    // wrap it in a one-element array.
    return ordered_json(*value);
}

// Picks the to_ordered_json overload by element type, so it fits lists of records; plain string
// lists are converted by the library directly.
template <class T>
ordered_json gate_list_json(std::vector<T> const& items) {
    // Starts as an explicit array because a default-constructed JSON value is null; an empty
    // vector must come out as [].
    ordered_json list = ordered_json::array();
    for (auto const& item : items)
        list.push_back(to_ordered_json(item));
    return list;
}

// Adds with a ceiling instead of wrapping. For example, UINT64_MAX - 1 plus 5 gives UINT64_MAX,
// where plain unsigned addition would give 3 and make a huge total look tiny in a limit check.
std::uint64_t gate_records_saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return UINT64_MAX;
    return sum;
}

}  // namespace

// Only answers the question; spend_used_micros is left unchanged, and apply_gateway_charge adds to
// it later. The order of the checks matters: a zero cost is admitted before asset and limit are
// looked at, so a free call passes even on budgets that allow no spending.
bool LeaseBudgets::admits_spend(std::uint64_t cost, std::string_view quote_asset) const {
    if (cost == 0) return true;
    // Budgets without an asset accept a quote in any asset; only a named asset can refuse one.
    if (asset && !ascii_iequals(*asset, quote_asset)) return false;
    // A missing spend limit means no paid calls at all, not unlimited spending.
    if (!max_spend_micros) return false;
    // The limit is inclusive. With a limit of 1000 and 900 used, a cost of 100 reaches 1000 and is
    // admitted, while 101 is refused.
    return gate_records_saturating_add(spend_used_micros, cost) <= *max_spend_micros;
}

ordered_json to_ordered_json(CommandRule const& rule) {
    // The inner pair begins with a string, so nlohmann builds an object with one member here
    // rather than a nested array.
    ordered_json out = ordered_json{{"program", rule.program}};
    if (rule.skill_slug) out["skillSlug"] = *rule.skill_slug;
    return out;
}

ordered_json to_ordered_json(PublisherRule const& rule) {
    // ordered_json keeps insertion order, so the sequence of these assignments is the member order
    // of the text. Moving a line changes what is written for the same record.
    ordered_json out = ordered_json::object();
    out["publisherSlug"] = rule.publisher_slug;
    out["allowHighRisk"] = rule.allow_high_risk;
    out["target"] = gate_optional_json(rule.target);
    return out;
}

// An unset criterion is written as null, so an exclusion with nothing set still has five members
// and does not shrink to an empty object.
ordered_json to_ordered_json(Exclusion const& exclusion) {
    ordered_json out = ordered_json::object();
    out["route"] = gate_optional_json(exclusion.route);
    out["publisherSlug"] = gate_optional_json(exclusion.publisher_slug);
    out["toolName"] = gate_optional_json(exclusion.tool_name);
    out["host"] = gate_optional_json(exclusion.host);
    out["program"] = gate_optional_json(exclusion.program);
    return out;
}

ordered_json to_ordered_json(LeasePredicates const& predicates) {
    ordered_json out = ordered_json::object();
    out["commandRules"] = gate_list_json(predicates.command_rules);
    // Hosts are plain strings, so the vector converts directly; an empty one still gives an empty
    // array, like the lists around it.
    out["networkHosts"] = ordered_json(predicates.network_hosts);
    out["publisherOps"] = gate_list_json(predicates.publisher_ops);
    out["exclusions"] = gate_list_json(predicates.exclusions);
    return out;
}

// Limits and window settings may be null, while the three counters are plain numbers. Fresh
// budgets therefore show maxCalls null beside callsUsed 0.
ordered_json to_ordered_json(LeaseBudgets const& budgets) {
    ordered_json out = ordered_json::object();
    out["maxCalls"] = gate_optional_json(budgets.max_calls);
    out["callsUsed"] = budgets.calls_used;
    out["maxSpendMicros"] = gate_optional_json(budgets.max_spend_micros);
    out["spendUsedMicros"] = budgets.spend_used_micros;
    out["asset"] = gate_optional_json(budgets.asset);
    out["maxCallsPerWindow"] = gate_optional_json(budgets.max_calls_per_window);
    out["windowSecs"] = gate_optional_json(budgets.window_secs);
    out["windowEndsAt"] = gate_optional_json(budgets.window_ends_at);
    out["callsInWindow"] = budgets.calls_in_window;
    return out;
}

ordered_json to_ordered_json(CapabilityLease const& lease) {
    ordered_json out = ordered_json::object();
    out["id"] = lease.id;
    out["conversationId"] = lease.conversation_id;
    out["label"] = lease.label;
    out["createdAt"] = lease.created_at;
    out["expiresAt"] = lease.expires_at;
    out["revoked"] = lease.revoked;
    out["sourcePolicyId"] = gate_optional_json(lease.source_policy_id);
    // Predicates and budgets are written even when they hold only defaults, because the lease
    // reader requires both members.
    out["predicates"] = to_ordered_json(lease.predicates);
    out["budgets"] = to_ordered_json(lease.budgets);
    return out;
}

ordered_json to_ordered_json(StandingPolicy const& policy) {
    ordered_json out = ordered_json::object();
    out["id"] = policy.id;
    out["label"] = policy.label;
    out["enabled"] = policy.enabled;
    out["maxDurationSecs"] = policy.max_duration_secs;
    out["predicates"] = to_ordered_json(policy.predicates);
    out["budgets"] = to_ordered_json(policy.budgets);
    out["createdAt"] = policy.created_at;
    out["updatedAt"] = policy.updated_at;
    return out;
}

ordered_json to_ordered_json(RequestedCapability const& requested) {
    ordered_json out = ordered_json::object();
    out["route"] = requested.route;
    out["publisherSlug"] = requested.publisher_slug;
    out["toolName"] = requested.tool_name;
    out["operationClass"] = requested.operation_class;
    out["description"] = requested.description;
    out["isDestructive"] = requested.is_destructive;
    // From here on an unset text is left out instead of written as null, unlike the optional
    // members of leases and policies. The reader takes these five as optional, so a request
    // without them reads back equal.
    if (requested.command) out["command"] = *requested.command;
    if (requested.host) out["host"] = *requested.host;
    if (requested.target) out["target"] = *requested.target;
    if (requested.binding) out["binding"] = *requested.binding;
    if (requested.skill_slug) out["skillSlug"] = *requested.skill_slug;
    return out;
}

// Written but not read: the reader declarations in the header have no entry for this type.
ordered_json to_ordered_json(ProposedBundle const& bundle) {
    ordered_json out = ordered_json::object();
    out["label"] = bundle.label;
    out["durationSecs"] = bundle.duration_secs;
    out["predicates"] = to_ordered_json(bundle.predicates);
    out["budgets"] = to_ordered_json(bundle.budgets);
    return out;
}

// These texts have a matching reader below that uses the same member names; change a writer and
// its reader together.
std::string lease_text(CapabilityLease const& lease) { return write_json(to_ordered_json(lease)); }
std::string policy_text(StandingPolicy const& policy) { return write_json(to_ordered_json(policy)); }
std::string requested_text(RequestedCapability const& requested) { return write_json(to_ordered_json(requested)); }

Result<CapabilityLease> read_lease_text(std::string_view text) { return read_text<CapabilityLease>(text); }
Result<StandingPolicy> read_policy_text(std::string_view text) { return read_text<StandingPolicy>(text); }
Result<RequestedCapability> read_requested_text(std::string_view text) { return read_text<RequestedCapability>(text); }

}  // namespace tavro::gate

namespace tavro {

using gate::CapabilityLease;
using gate::CommandRule;
using gate::Exclusion;
using gate::LeaseBudgets;
using gate::LeasePredicates;
using gate::PublisherRule;
using gate::RequestedCapability;
using gate::StandingPolicy;
using gate::StandingPolicyInput;

// The pattern of the readers here: members are pulled one after another with no early return, and
// the Result comes from finish alone. A new member has to be pulled before that call, since finish
// receives the completed record.
Result<CommandRule> JsonRead<CommandRule>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct CommandRule");
    CommandRule rule{.program = object.required<std::string>("program")};
    rule.skill_slug = object.optional<std::string>("skillSlug");
    return object.finish(std::move(rule));
}

Result<PublisherRule> JsonRead<PublisherRule>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct PublisherRule");
    PublisherRule rule;
    rule.publisher_slug = object.required<std::string>("publisherSlug");
    // A rule that does not mention allowHighRisk gets false, so high risk has to be stated
    // explicitly.
    rule.allow_high_risk = object.optional_or<bool>("allowHighRisk", false);
    rule.target = object.optional<std::string>("target");
    return object.finish(std::move(rule));
}

// No criterion is required, so an empty object is accepted and gives an exclusion with nothing
// set.
Result<Exclusion> JsonRead<Exclusion>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct Exclusion");
    Exclusion exclusion;
    exclusion.route = object.optional<std::string>("route");
    exclusion.publisher_slug = object.optional<std::string>("publisherSlug");
    exclusion.tool_name = object.optional<std::string>("toolName");
    exclusion.host = object.optional<std::string>("host");
    exclusion.program = object.optional<std::string>("program");
    return object.finish(std::move(exclusion));
}

// A missing list becomes an empty vector, so an empty object reads as predicates without rules,
// hosts or exclusions. The elements of the record lists go through their own readers.
Result<LeasePredicates> JsonRead<LeasePredicates>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct LeasePredicates");
    LeasePredicates predicates;
    predicates.command_rules = object.optional_or<std::vector<CommandRule>>("commandRules", {});
    predicates.network_hosts = object.optional_or<std::vector<std::string>>("networkHosts", {});
    predicates.publisher_ops = object.optional_or<std::vector<PublisherRule>>("publisherOps", {});
    predicates.exclusions = object.optional_or<std::vector<Exclusion>>("exclusions", {});
    return object.finish(std::move(predicates));
}

// Missing limits stay unset and missing counters start at 0. An empty object therefore gives
// budgets for which admits_spend refuses a cost of 1 and accepts a cost of 0.
Result<LeaseBudgets> JsonRead<LeaseBudgets>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct LeaseBudgets");
    LeaseBudgets budgets;
    budgets.max_calls = object.optional<std::uint64_t>("maxCalls");
    budgets.calls_used = object.optional_or<std::uint64_t>("callsUsed", 0);
    budgets.max_spend_micros = object.optional<std::uint64_t>("maxSpendMicros");
    budgets.spend_used_micros = object.optional_or<std::uint64_t>("spendUsedMicros", 0);
    budgets.asset = object.optional<std::string>("asset");
    budgets.max_calls_per_window = object.optional<std::uint64_t>("maxCallsPerWindow");
    budgets.window_secs = object.optional<std::int64_t>("windowSecs");
    budgets.window_ends_at = object.optional<std::string>("windowEndsAt");
    budgets.calls_in_window = object.optional_or<std::uint64_t>("callsInWindow", 0);
    return object.finish(std::move(budgets));
}

Result<CapabilityLease> JsonRead<CapabilityLease>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct CapabilityLease");
    CapabilityLease lease;
    lease.id = object.required<std::string>("id");
    lease.conversation_id = object.required<std::string>("conversationId");
    lease.label = object.required<std::string>("label");
    lease.created_at = object.required<std::string>("createdAt");
    lease.expires_at = object.required<std::string>("expiresAt");
    // A row without this member counts as not revoked.
    lease.revoked = object.optional_or<bool>("revoked", false);
    lease.source_policy_id = object.optional<std::string>("sourcePolicyId");
    // The object itself must be present, but its own members are optional, so an empty object is
    // enough here and for budgets.
    lease.predicates = object.required<LeasePredicates>("predicates");
    lease.budgets = object.required<LeaseBudgets>("budgets");
    return object.finish(std::move(lease));
}

// Stricter than the reader of StandingPolicyInput: a stored policy must state enabled, its
// duration, predicates and budgets, whereas the input may leave these to defaults.
Result<StandingPolicy> JsonRead<StandingPolicy>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct StandingPolicy");
    StandingPolicy policy;
    policy.id = object.required<std::string>("id");
    policy.label = object.required<std::string>("label");
    policy.enabled = object.required<bool>("enabled");
    policy.max_duration_secs = object.required<std::int64_t>("maxDurationSecs");
    policy.predicates = object.required<LeasePredicates>("predicates");
    policy.budgets = object.required<LeaseBudgets>("budgets");
    policy.created_at = object.required<std::string>("createdAt");
    policy.updated_at = object.required<std::string>("updatedAt");
    return object.finish(std::move(policy));
}

// Only the label is required. Input holding just a label gives a disabled policy with duration 0,
// empty predicates and budgets without limits. It has no id or timestamps, so those must come from
// elsewhere.
Result<StandingPolicyInput> JsonRead<StandingPolicyInput>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct StandingPolicyInput");
    StandingPolicyInput input;
    input.label = object.required<std::string>("label");
    input.enabled = object.optional_or<bool>("enabled", false);
    input.max_duration_secs = object.optional_or<std::int64_t>("maxDurationSecs", 0);
    input.predicates = object.optional_or<LeasePredicates>("predicates", {});
    input.budgets = object.optional_or<LeaseBudgets>("budgets", {});
    return object.finish(std::move(input));
}

Result<RequestedCapability> JsonRead<RequestedCapability>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct RequestedCapability");
    RequestedCapability requested;
    requested.route = object.required<std::string>("route");
    requested.publisher_slug = object.required<std::string>("publisherSlug");
    requested.tool_name = object.required<std::string>("toolName");
    requested.operation_class = object.required<std::string>("operationClass");
    requested.description = object.required<std::string>("description");
    // Unlike the five texts above, this flag may be missing and then reads as false.
    requested.is_destructive = object.optional_or<bool>("isDestructive", false);
    requested.command = object.optional<std::string>("command");
    requested.host = object.optional<std::string>("host");
    requested.target = object.optional<std::string>("target");
    requested.binding = object.optional<std::string>("binding");
    requested.skill_slug = object.optional<std::string>("skillSlug");
    return object.finish(std::move(requested));
}

// Has no required member: an empty object gives an empty profile, duration 0 and unset limits. A
// caller cannot tell a duration sent as 0 from one left out, but can tell an unset max_calls from
// 0.
Result<gate::BundleRequest> JsonRead<gate::BundleRequest>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct BundleRequest");
    gate::BundleRequest request;
    request.profile = object.optional_or<std::string>("profile", {});
    // Extra commands arrive as bare strings, not as CommandRule objects, so they cannot carry a
    // skill slug.
    request.extra_commands = object.optional_or<std::vector<std::string>>("extraCommands", {});
    request.publisher_ops = object.optional_or<std::vector<PublisherRule>>("publisherOps", {});
    request.network_hosts = object.optional_or<std::vector<std::string>>("networkHosts", {});
    request.exclusions = object.optional_or<std::vector<Exclusion>>("exclusions", {});
    request.duration_secs = object.optional_or<std::int64_t>("durationSecs", 0);
    request.max_calls = object.optional<std::uint64_t>("maxCalls");
    request.max_spend_micros = object.optional<std::uint64_t>("maxSpendMicros");
    request.asset = object.optional<std::string>("asset");
    return object.finish(std::move(request));
}

}  // namespace tavro
