#pragma once
// Which lease covers an operation, which pays a quoted cost, and the pure conversions that make
// leases from standing policies and bundle proposals. No clock, no store: the caller hands in the
// leases (newest first, as the store lists them) and now as gate time text. Safe from any thread;
// the gate evaluates and charges under its own lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gate/classification.hpp"
#include "gate/gate_records.hpp"

namespace tavro::gate {

struct OperationRequest {
    std::string publisher_slug;
    std::string tool_name;
    std::optional<std::string> command;
    std::optional<std::string> skill_slug;  // route skill: the slug the run is bound to
    // The command's first word is a path to the very file its bare name finds on the child's PATH.
    // The gate works this out (it reads the file system); matching only reads it.
    bool program_path_on_child_path = false;
    std::optional<std::string> host;
    std::optional<std::string> target;
    std::uint64_t cost_micros = 0;
    OperationClass operation_class = OperationClass::Unclassified;
    ToolRoute route = ToolRoute::Gateway;
};

struct Excluded {
    bool operator==(Excluded const&) const = default;
};
struct Covered {
    std::string lease_id;
    bool operator==(Covered const&) const = default;
};
struct NotCovered {
    bool operator==(NotCovered const&) const = default;
};
using LeaseEvaluation = std::variant<Excluded, Covered, NotCovered>;

struct SpendLease {
    std::string lease_id;
    bool operator==(SpendLease const&) const = default;
};
struct Escalate {
    bool operator==(Escalate const&) const = default;
};
struct Uncovered {
    bool operator==(Uncovered const&) const = default;
};
using LeaseSpendMatch = std::variant<SpendLease, Escalate, Uncovered>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The program of a command line: its first word, cut to the last "/" or "\" piece, fully
// lower-cased; none for a blank line or a word ending in a separator.
std::optional<std::string> command_program(std::string_view command);
// A pattern covers the host itself and every name below it; leading dots mean nothing.
bool host_matches(std::string_view pattern, std::string_view host);
// True when a command line chains, pipes, substitutes or redirects: a program rule never covers it.
bool has_shell_control(std::string_view command);
// True when the words after the program may hand it code or choose what it runs: "-c", "-x"
// (or "-o xtrace"), "--rcfile" and "--init-file" for the shells, "-c" for python; "-e"/"-E"/"-p" (alone or among
// other single letters), "--eval", "--print" for node, perl and ruby, and for node also "-r",
// "--require", "--import", "--loader", "--experimental-loader". For git: a quoted word, "-c",
// "--config-env" or "--exec-path" up to the subcommand; a subcommand that is none of git's own
// commands (an alias, a git-<name> on PATH); "config" but its reading forms; "submodule foreach";
// "bisect run"; "rebase -x/--exec"; "clone -u/-c"; "grep -O"; "--upload-pack", "--receive-pack"
// or "--exec" anywhere. A word the shell could still expand counts as such a word. A program rule
// never covers such a line.
bool passes_inline_code(std::string_view command);
// The words of a git line between the program and its subcommand (all of them when it has none),
// as git receives them; none for a line that is not git or whose options passes_inline_code refuses.
struct GitLineStart {
    std::vector<std::string> options;
    bool has_subcommand = false;
    bool operator==(GitLineStart const&) const = default;
};
std::optional<GitLineStart> git_options_before_subcommand(std::string_view command);
// True when the command's first word has no "/" or "\\": the child looks it up on its PATH.
bool program_word_is_bare(std::string_view command);
bool predicates_cover(CapabilityLease const& lease, OperationRequest const& operation);
bool exclusion_matches(Exclusion const& exclusion, OperationRequest const& operation);
bool is_live(CapabilityLease const& lease, std::string_view conversation_id, std::string_view now);

LeaseEvaluation evaluate_for_conversation(std::vector<CapabilityLease> const& leases, OperationRequest const& operation,
                                          std::string_view conversation_id, std::string_view now);
// The same over leases held elsewhere, in the same order.
LeaseEvaluation evaluate_for_conversation(std::span<CapabilityLease const* const> leases,
                                          OperationRequest const& operation, std::string_view conversation_id,
                                          std::string_view now);
LeaseSpendMatch spend_for_conversation(std::vector<CapabilityLease> const& leases, OperationRequest const& operation,
                                       std::string_view asset, std::uint64_t cost_micros,
                                       std::string_view conversation_id, std::string_view now);

// The lease a standing policy grants: its predicates and limits, no usage.
CapabilityLease candidate_lease(StandingPolicy const& policy, std::string_view conversation_id,
                                std::string_view lease_id, std::string_view created_at, std::string_view expires_at);

ProposedBundle derive_bundle(BundleRequest const& request);

}  // namespace tavro::gate
