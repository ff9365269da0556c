#pragma once
// The page's generic settings reader and writer, and the small application commands beside them
// (greeting, build facts). Direct commands: they run on the
// dispatcher's thread, one at a time; a call naming a protected setting runs on its keyring lane
// instead, so an unlock prompt holds up only keyring calls (the routing is in
// commands/application_commands.cpp, where they are registered).
//
// A setting is one string under a key of a named store file in the data folder. The four keys
// that hold secrets (see protected_setting) never reach their file: they go to the credential
// store, per profile, and each change of a profile's one is audited. What the backend keeps for
// itself ("credential-metadata.json", and "activeProfileId" and "pending_profile_revocations" of
// "settings.json") is refused to both commands (InvalidInput) and left untouched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "reports/automatic_reports.hpp"

namespace tavro {

class AppHandle;

// A store name from the page names a file: only plain names (letters, digits, '.', '_', '-'; not
// starting with '.', no "..") are accepted, so it can never point outside the data folder.
Result<void> check_store_name(std::string_view store);

Result<std::optional<std::string>> get_setting(AppHandle& app, std::string const& store, std::string const& key,
                                               std::optional<std::string> const& profile_id);
Result<void> set_setting(AppHandle& app, std::string const& store, std::string key, std::string value,
                         std::optional<std::string> const& profile_id);

std::string greet(std::string const& name);
nlohmann::ordered_json get_build_info();

// The automatic error-report switch belongs to support reporting; its command row stays with the
// application commands.
using reports::automatic_reports;
using reports::AutomaticReports;
using reports::set_automatic_error_reports_enabled;

}  // namespace tavro
