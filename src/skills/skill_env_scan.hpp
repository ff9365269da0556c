#pragma once
// The scan of installed skills' ".env" files for the variables of known outside services: one
// proposed binding per skill and service, never a value. It only reads; nothing is stored, moved
// or renamed here (the page lists the proposals for the user).
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace secret_broker {

struct KnownSecretService {
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> env_names;
    std::vector<std::string_view> env_prefixes;
};
// The six services, in their fixed order (the page keeps the same table).
std::vector<KnownSecretService> const& known_secret_services();

struct SkillEnvMigrationProposal {
    std::string id;
    std::string service_id;
    std::string service_name;
    std::string skill_id;
    std::string source_path;
    std::string migrated_path;
    std::vector<std::string> variable_names;
};
nlohmann::ordered_json proposal_reply(SkillEnvMigrationProposal const& proposal);

// (name, value) pairs in file order; lines that do not parse and vault references are skipped.
std::vector<std::pair<std::string, std::string>> parse_env_variable_assignments(std::string_view text);
std::vector<SkillEnvMigrationProposal> build_env_migration_proposals_for_file(std::string const& skill_id,
                                                                              std::filesystem::path const& env_path,
                                                                              std::string_view text);
// A skill's ".env" holds a few keys; a larger one fails the scan rather than being read whole.
inline constexpr std::size_t kMaxSkillEnvBytes = 256 * 1024;

// Blocking: the folder (or the default skills folder) listed and each skill's ".env" read. Fails on
// a file that is not UTF-8 ("stream did not contain valid UTF-8") or is larger than the cap
// ("{path} is larger than 262144 bytes").
Result<std::vector<SkillEnvMigrationProposal>> scan_skill_env_files(std::optional<std::string> const& skills_root);

boost::asio::awaitable<Result<nlohmann::ordered_json>> scan_skill_env_migrations(
    AppHandle& app, std::optional<std::string> skills_root);

}  // namespace secret_broker
}  // namespace tavro
