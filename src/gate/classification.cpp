/*
 * Sorts tool operations into high-risk, trusted-read or unclassified, supplies the prompt text for
 * them, and reduces a URL, command, skill run or argument object to a digest that identifies it.
 * Classification tries an exact table first, then word lists over the tokens of the tool name. The
 * binding functions all end in one NUL-joined SHA-256 whose first part names the kind of input.
 * The tables are constant and nothing is kept between calls, so order does not matter; bindings
 * that include a working directory also depend on the file system at that moment.
 */
#include "gate/classification.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"

namespace tavro::gate {
namespace {

// Position is meaning here: route_name indexes by the enum's numeric value and parse_route casts
// the index back. Reordering ToolRoute without this list would swap names silently.
constexpr std::array<std::string_view, 6> kRouteNames{"gateway", "tavro", "mcp", "shell", "skill", "web"};

// Compared with the first token of a name only. A verb added here also lifts the high-risk word
// check from every name that starts with it.
constexpr std::array<std::string_view, 22> kReadVerbs{
    "get",   "has",   "head",  "list",  "read",   "find",   "view",   "show",   "poll",   "info",     "ping",
    "fetch", "query", "count", "check", "search", "lookup", "status", "health", "exists", "describe", "is"};

// Whole tokens in lower case; gate_is_high_risk_word also accepts each with one trailing "s", so
// plain plurals need no entry.
constexpr std::array<std::string_view, 43> kHighRiskWords{
    "delete",    "destroy",    "drop",   "purge",    "terminate",  "wipe",    "erase",      "remove", "revoke",
    "pay",       "payment",    "payout", "withdraw", "withdrawal", "deposit", "transfer",   "remit",  "trade",
    "order",     "buy",        "sell",   "charge",   "refund",     "settle",  "settlement", "swap",   "mint",
    "burn",      "bet",        "wager",  "stake",    "send",       "email",   "sms",        "notify", "dispatch",
    "broadcast", "credential", "secret", "password", "sign",       "execute", "deploy"};

// Slug and tool name must both match exactly. The table catches names the word list would miss,
// such as "create_publisher", and gives the prompt its description and destructive flag.
constexpr std::array<OperationRequirement, 10> kRequirements{{
    {"tavro", "create_publisher", "Create a publisher definition", false},
    {"tavro", "update_publisher", "Update a publisher definition", false},
    {"tavro", "update_publisher_pricing", "Update publisher pricing", false},
    {"tavro", "create_org_oauth_provider", "Create an organization OAuth provider", false},
    {"tavro", "update_org_oauth_provider", "Update an organization OAuth provider", false},
    {"gmail", "delete_messages_by_message_id", "Permanently delete email", true},
    {"gmail", "delete_labels_by_label_id", "Delete label", true},
    {"gmail", "post_send", "Send email", false},
    {"gmail", "post_messages_send", "Send email (raw RFC 2822)", false},
    {"gmail", "post_drafts_by_draft_id_send", "Send draft email", false},
}};

// Exact names, not verbs: a tavro tool that starts with "get" but is absent here stays
// unclassified.
constexpr std::array<std::string_view, 12> kTavroTrustedReads{"list_projects",
                                                              "get_project",
                                                              "search_projects",
                                                              "get_status",
                                                              "list_agent_publishers",
                                                              "get_agent_publisher",
                                                              "list_mcp_tools",
                                                              "list_organizations",
                                                              "list_user_oauth_providers",
                                                              "list_user_oauth_connections",
                                                              "list_org_oauth_providers",
                                                              "get_org_oauth_provider"};

template <std::size_t N>
bool gate_listed(std::array<std::string_view, N> const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// "payments" loses its "s" and matches "payment", while "sms" already matches whole. The size test
// comes before back(), which must not be called on an empty view.
bool gate_is_high_risk_word(std::string_view token) {
    if (gate_listed(kHighRiskWords, token)) return true;
    return token.size() > 1 && token.back() == 's' && gate_listed(kHighRiskWords, token.substr(0, token.size() - 1));
}

// SHA-256 over the parts joined by NUL; the parts may hold NUL themselves.
std::string gate_digest(std::initializer_list<std::string_view> parts) {
    Sha256 hash;
    bool first = true;
    for (auto part : parts) {
        // Without a separator, "ab" + "c" and "a" + "bc" would hash alike. The explicit length 1
        // matters, since a view built from the bare literal would be empty.
        if (!first) hash.update(std::string_view("\0", 1));
        hash.update(part);
        first = false;
    }
    return hash.finish_hex();
}

// Symlinks and dot segments are resolved, so two spellings of one directory bind alike. If
// resolving fails, for instance because the directory does not exist, the text is used as given
// rather than throwing.
std::string gate_directory_text(std::string_view cwd) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(cwd)), error);
    if (error) return std::string(cwd);
    return unicode::to_valid_utf8(resolved.native());
}

}  // namespace

// No bounds check: the value must be one of the six routes.
std::string_view route_name(ToolRoute route) { return kRouteNames[static_cast<std::size_t>(route)]; }

Result<ToolRoute> parse_route(std::string_view text) {
    for (std::size_t i = 0; i < kRouteNames.size(); ++i) {
        if (kRouteNames[i] == text) return static_cast<ToolRoute>(i);
    }
    return fail(ErrorKind::InvalidInput, fmt::format("Unknown tool route: {}", text));
}

// A new route answers false until it is added here.
bool is_publisher_route(ToolRoute route) {
    return route == ToolRoute::Gateway || route == ToolRoute::Tavro || route == ToolRoute::Mcp;
}

std::string_view operation_class_name(OperationClass operation_class) {
    switch (operation_class) {
        case OperationClass::TrustedRead:
            return "trusted-read";
        case OperationClass::HighRisk:
            return "high-risk";
        // Leaves the switch for the shared return below, which also gives any value outside the
        // enum a name.
        case OperationClass::Unclassified:
            break;
    }
    return "unclassified";
}

// Every byte other than a-z and 0-9 separates, so "Get-Payment_v2" gives "get", "payment", "v2".
// Tokens are never empty; a name without letters or digits gives an empty list.
std::vector<std::string> operation_tokens(std::string_view tool_name) {
    // Lower-case first: U+212A and U+0130 become ASCII letters and so join their words.
    std::string const lowered = unicode::to_lower(tool_name);
    std::vector<std::string> tokens;
    std::string current;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            current.push_back(c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it must be cleared before the next
            // token is built.
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

bool is_read_operation(std::string_view tool_name) {
    auto const tokens = operation_tokens(tool_name);
    return !tokens.empty() && gate_listed(kReadVerbs, tokens.front());
}

bool is_high_risk_operation(std::string_view tool_name) {
    auto const tokens = operation_tokens(tool_name);
    // A leading read verb outweighs any later word: "get_payment_status" is not high-risk,
    // "payment_get" is.
    if (!tokens.empty() && gate_listed(kReadVerbs, tokens.front())) return false;
    return std::any_of(tokens.begin(), tokens.end(), [](auto const& token) { return gate_is_high_risk_word(token); });
}

std::optional<OperationRequirement> matching_requirement(std::string_view publisher_slug, std::string_view tool_name) {
    for (auto const& requirement : kRequirements) {
        if (requirement.publisher_slug == publisher_slug && requirement.tool_name == tool_name) return requirement;
    }
    return std::nullopt;
}

// The first match wins. "list_messages" is a trusted read for gmail but unclassified for a
// publisher with no rule of its own, because a read verb alone earns trust only there.
OperationClass classify_operation(std::string_view publisher_slug, std::string_view tool_name) {
    if (matching_requirement(publisher_slug, tool_name)) return OperationClass::HighRisk;
    if (is_high_risk_operation(tool_name)) return OperationClass::HighRisk;
    if (publisher_slug == "gmail" && is_read_operation(tool_name)) return OperationClass::TrustedRead;
    if (publisher_slug == "tavro" && gate_listed(kTavroTrustedReads, tool_name)) return OperationClass::TrustedRead;
    return OperationClass::Unclassified;
}

std::pair<std::string, bool> prompt_metadata(OperationClass operation_class, std::string_view publisher_slug,
                                             std::string_view tool_name) {
    // A table entry overrides the class passed in, and only here can the destructive flag be true:
    // gmail's "delete_labels_by_label_id" gives "Delete label" and true.
    if (auto requirement = matching_requirement(publisher_slug, tool_name)) {
        return {std::string(requirement->description), requirement->destructive};
    }
    if (operation_class == OperationClass::HighRisk) {
        return {fmt::format("High-risk operation on {}/{}", publisher_slug, tool_name), false};
    }
    return {fmt::format("Unclassified operation on {} \u2014 first use this session", publisher_slug), false};
}

std::string binding_for_url(std::string_view url) { return gate_digest({"url", url}); }

std::string binding_for_command(std::string_view command) { return gate_digest({"cmd", command}); }

// With a directory, "make" run in two places gives two bindings; without one, the result equals
// binding_for_command.
std::string binding_for_shell(std::string_view command, std::optional<std::string_view> cwd) {
    if (!cwd) return binding_for_command(command);
    std::string const directory = gate_directory_text(*cwd);
    return gate_digest({"cmd", command, "cwd", directory});
}

std::string binding_for_skill(std::string_view skill_slug, std::vector<std::string> const& argv,
                              std::optional<std::string_view> cwd, std::map<std::string, std::string> const& env) {
    // argv stays a JSON array, so the single word "a b" differs from the two words "a" and "b". An
    // empty env is left out and binds like no env at all.
    nlohmann::json object = nlohmann::json::object();
    object["argv"] = argv;
    object["skillSlug"] = std::string(skill_slug);
    if (cwd) object["cwd"] = gate_directory_text(*cwd);
    if (!env.empty()) object["env"] = env;
    return gate_digest({"skill", write_canonical(object)});
}

// Only top-level members are dropped; the same keys inside nested values stay. Erasing an absent
// key does nothing.
nlohmann::json normalized_args_json(nlohmann::json const& args) {
    if (!args.is_object()) return args;
    nlohmann::json copy = args;
    copy.erase("_x402_payment");
    copy.erase("connection_id");
    return copy;
}

std::string binding_for_publisher_args(nlohmann::json const& args) {
    if (!args.is_object()) return gate_digest({"args", write_canonical(args)});
    // The canonical text of normalized_args_json, written member by member so that a large argument
    // object is never copied. Members come sorted by key (nlohmann::json keeps them so).
    std::string text = "{";
    for (auto const& [key, value] : args.items()) {
        // These keys must stay the same as those erased in normalized_args_json, or the binding no
        // longer matches its canonical text.
        if (key == "_x402_payment" || key == "connection_id") continue;
        // Tests what has been written rather than the loop position, so skipped members leave no
        // stray comma: b=1, connection_id="x", a=2 becomes {"a":2,"b":1}.
        if (text.size() > 1) text.push_back(',');
        append_json_string(text, key);
        text.push_back(':');
        text += write_canonical(value);
    }
    text.push_back('}');
    return gate_digest({"args", text});
}

}  // namespace tavro::gate
