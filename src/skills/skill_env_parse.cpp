// The pure half of the ".env" scan: a file's text read into assignments and proposals, apart from the
// folder walk so that it can be driven on its own.
#include "skills/skill_env_scan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "skills/secrets_reference.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::secret_broker {

namespace {

namespace fs = std::filesystem;

bool is_quote(char c) { return c == '"' || c == '\''; }

// Strips each run of quotes from both ends, whatever their kind or pairing: "'abc'" inside double
// quotes gives abc. Text made of quotes alone gives an empty string, which is why both loops test
// for empty first.
std::string strip_quotes(std::string_view text) {
    while (!text.empty() && is_quote(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The ranges are spelled out so that the locale has no say and bytes above ASCII are refused.
// "_KEY1" passes; "1KEY", "MY-KEY" and an empty name do not.
bool is_env_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Compares with case, so the name must already be upper case, as parse_env_variable_assignments
// leaves it. The pointer leads into the static table and stays valid; nullptr means no service
// claims the name.
KnownSecretService const* service_for(std::string_view name) {
    auto const& services = known_secret_services();
    // Exact names are tried over all services before any prefix, so a broad prefix early in the
    // table cannot take a name that a later service lists in full.
    for (auto const& service : services) {
        if (std::find(service.env_names.begin(), service.env_names.end(), name) != service.env_names.end())
            return &service;
    }
    for (auto const& service : services) {
        // "APCA_FOO" is in no list and is found here. A service without prefixes, such as
        // "tavro-api", matches by exact name only: "API_KEY" does, "TAVRO_FOO" does not.
        for (auto prefix : service.env_prefixes) {
            if (name.starts_with(prefix)) return &service;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<KnownSecretService> const& known_secret_services() {
    // Built once, on the first call. The views in it point at string literals, so they can be used
    // as map keys and kept without copying.
    static std::vector<KnownSecretService> const services{
        {"polymarket",
         "Polymarket",
         {"POLY_API_KEY", "POLY_PASSPHRASE", "POLY_SECRET", "POLY_PRIVATE_KEY", "POLYMARKET_PRIVATE_KEY",
          "POLYMARKET_WALLET_ADDRESS"},
         {"POLY_", "POLYMARKET_"}},
        {"kraken", "Kraken", {"KRAKEN_API_KEY", "KRAKEN_API_SECRET", "KRAKEN_API_SECRET_KEY"}, {"KRAKEN_"}},
        {"alpaca", "Alpaca", {"APCA_API_KEY_ID", "APCA_API_SECRET_KEY", "APCA_API_BASE_URL"}, {"APCA_"}},
        {"hyperliquid", "Hyperliquid", {"HYPERLIQUID_PRIVATE_KEY"}, {"HYPERLIQUID_"}},
        {"payments",
         "Payments",
         {"WISE_API_TOKEN", "VENMO_COOKIES", "PAYPAL_CLIENT_ID", "PAYPAL_CLIENT_SECRET"},
         {"WISE_", "VENMO_", "PAYPAL_"}},
        {"tavro-api", "Tavro API", {"TAVRO_API_KEY", "API_KEY"}, {}},
    };
    return services;
}

// Carries variable names but no values, as the proposal has none. The last two fields are the same
// for each proposal, and ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json proposal_reply(SkillEnvMigrationProposal const& proposal) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = proposal.id;
    out["serviceId"] = proposal.service_id;
    out["serviceName"] = proposal.service_name;
    out["skillId"] = proposal.skill_id;
    out["sourcePath"] = proposal.source_path;
    out["migratedPath"] = proposal.migrated_path;
    out["variableNames"] = proposal.variable_names;
    out["requiresConfirmation"] = true;
    out["postImportAction"] = "rename_env_to_env_migrated";
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_env_variable_assignments(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line break empties the text, which ends the loop after that line
        // is handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string trimmed = unicode::trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        // Seven is the length of "export ". The second trim allows for more spaces before the
        // name.
        if (trimmed.starts_with("export ")) trimmed = unicode::trim(std::string_view(trimmed).substr(7));
        // Splits at the first "=", so a value may hold more of them: "KEY=a=b" gives KEY and
        // "a=b".
        auto const equals = trimmed.find('=');
        if (equals == std::string::npos) continue;
        std::string value = strip_quotes(unicode::trim(std::string_view(trimmed).substr(equals + 1)));
        // Tested after the quotes are off, so a quoted reference is recognised too.
        if (is_tavro_secrets_reference(value)) continue;
        std::string name = unicode::trim(std::string_view(trimmed).substr(0, equals));
        if (!is_env_name(name)) continue;
        // The value is trimmed again because removing quotes can uncover spaces. "KEY=" is kept as
        // a pair with an empty value; leaving it out is up to the caller.
        pairs.emplace_back(ascii_upper(std::move(name)), unicode::trim(value));
    }
    return pairs;
}

std::vector<SkillEnvMigrationProposal> build_env_migration_proposals_for_file(std::string const& skill_id,
                                                                              fs::path const& env_path,
                                                                              std::string_view text) {
    // Keyed by service id, so the proposals come out sorted by id and not in table order. The set
    // sorts the names and drops one that is assigned twice.
    std::map<std::string_view, std::pair<KnownSecretService const*, std::set<std::string>>> found;
    for (auto& [name, value] : parse_env_variable_assignments(text)) {
        if (value.empty() || is_tavro_secrets_reference(value)) continue;
        auto const* service = service_for(name);
        if (service == nullptr) continue;
        auto& entry = found[service->id];
        entry.first = service;
        // The name is moved only here, after service_for has read it.
        entry.second.insert(std::move(name));
    }
    std::vector<SkillEnvMigrationProposal> proposals;
    proposals.reserve(found.size());
    for (auto const& [service_id, entry] : found) {
        // The id joins service and skill, as in "kraken::my-skill". replace_filename works on a
        // copy of the path: "/s/my-skill/.env" gives "/s/my-skill/.env.migrated" and leaves the
        // source path unchanged.
        proposals.push_back(SkillEnvMigrationProposal{
            .id = std::string(service_id) + "::" + skill_id,
            .service_id = std::string(service_id),
            .service_name = std::string(entry.first->name),
            .skill_id = skill_id,
            .source_path = skills::path_text(env_path),
            .migrated_path = skills::path_text(fs::path(env_path).replace_filename(".env.migrated")),
            .variable_names = std::vector<std::string>(entry.second.begin(), entry.second.end()),
        });
    }
    return proposals;
}

}  // namespace tavro::secret_broker
