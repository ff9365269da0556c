#include "skills/skill_env_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "skills/secret_broker.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::secret_broker {

namespace {

namespace fs = std::filesystem;

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string strip_quotes(std::string_view text) {
    while (!text.empty() && is_quote(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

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

KnownSecretService const* service_for(std::string_view name) {
    auto const& services = known_secret_services();
    for (auto const& service : services) {
        if (std::find(service.env_names.begin(), service.env_names.end(), name) != service.env_names.end())
            return &service;
    }
    for (auto const& service : services) {
        for (auto prefix : service.env_prefixes) {
            if (name.starts_with(prefix)) return &service;
        }
    }
    return nullptr;
}

Error io_error(std::error_code const& code) {
    return Error{.message = code.message(), .kind = ErrorKind::Io, .code = {}};
}

}  // namespace

std::vector<KnownSecretService> const& known_secret_services() {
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
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string trimmed = unicode::trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.starts_with("export ")) trimmed = unicode::trim(std::string_view(trimmed).substr(7));
        auto const equals = trimmed.find('=');
        if (equals == std::string::npos) continue;
        std::string value = strip_quotes(unicode::trim(std::string_view(trimmed).substr(equals + 1)));
        if (is_tavro_secrets_reference(value)) continue;
        std::string name = unicode::trim(std::string_view(trimmed).substr(0, equals));
        if (!is_env_name(name)) continue;
        pairs.emplace_back(ascii_upper(std::move(name)), unicode::trim(value));
    }
    return pairs;
}

std::vector<SkillEnvMigrationProposal> build_env_migration_proposals_for_file(std::string const& skill_id,
                                                                              fs::path const& env_path,
                                                                              std::string_view text) {
    std::map<std::string_view, std::pair<KnownSecretService const*, std::set<std::string>>> found;
    for (auto& [name, value] : parse_env_variable_assignments(text)) {
        if (value.empty() || is_tavro_secrets_reference(value)) continue;
        auto const* service = service_for(name);
        if (service == nullptr) continue;
        auto& entry = found[service->id];
        entry.first = service;
        entry.second.insert(std::move(name));
    }
    std::vector<SkillEnvMigrationProposal> proposals;
    proposals.reserve(found.size());
    for (auto const& [service_id, entry] : found) {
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

Result<std::vector<SkillEnvMigrationProposal>> scan_skill_env_files(std::optional<std::string> const& skills_root) {
    std::optional<fs::path> root;
    if (skills_root) {
        root = fs::path(*skills_root);
    } else {
        root = default_skills_root();
    }
    if (!root) return fail(ErrorKind::NotFound, "Could not resolve skills root");
    std::error_code code;
    (void)fs::status(*root, code);
    if (code || !fs::exists(*root, code)) return std::vector<SkillEnvMigrationProposal>{};
    fs::directory_iterator entries(*root, code);
    if (code) return fail(io_error(code));
    std::vector<SkillEnvMigrationProposal> proposals;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(code)) {
        if (code) return fail(io_error(code));
        auto const& entry = *it;
        bool const folder = entry.is_directory(code);
        if (code) return fail(io_error(code));
        if (!folder) continue;
        auto const env_path = entry.path() / ".env";
        if (!fs::is_regular_file(env_path, code)) continue;
        errno = 0;
        std::ifstream in(env_path, std::ios::binary);
        if (!in) return fail(ErrorKind::Io, std::system_category().message(errno != 0 ? errno : EIO));
        std::ostringstream content;
        content << in.rdbuf();
        if (in.bad()) return fail(ErrorKind::Io, std::system_category().message(errno != 0 ? errno : EIO));
        auto const text = content.str();
        if (!unicode::is_valid_utf8(text)) return fail(ErrorKind::Io, "stream did not contain valid UTF-8");
        auto const name = entry.path().filename().string();
        std::string const skill_id = unicode::is_valid_utf8(name) ? name : std::string();
        auto found = build_env_migration_proposals_for_file(skill_id, env_path, text);
        proposals.insert(proposals.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    if (code) return fail(io_error(code));
    return proposals;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> scan_skill_env_migrations(
    AppHandle& app, std::optional<std::string> skills_root) {
    auto scanning =
        run_blocking(app.runtime().blocking_executor(), [&skills_root] { return scan_skill_env_files(skills_root); });
    auto proposals = co_await std::move(scanning);
    if (!proposals) co_return fail(std::move(proposals).error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& proposal : *proposals)
        out.push_back(proposal_reply(proposal));
    co_return out;
}

}  // namespace tavro::secret_broker
