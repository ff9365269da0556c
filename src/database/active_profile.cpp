/*
 * Looks up the active profile id in the settings store, and wraps that lookup in a callable that
 * repeats it on every call, so a changed id needs no new source.
 */
#include "database/active_profile.hpp"

#include <nlohmann/json.hpp>

#include "core/store_file.hpp"

namespace tavro::database {

Result<std::optional<std::string>> active_profile_id(StoreFiles& stores) {
    auto settings = TRY(stores.open(kSettingsStore));
    auto const value = settings->get("activeProfileId");
    if (!value || !value->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(value->get<std::string>());
}

ActiveProfileSource active_profile_source(StoreFiles& stores) {
    return [&stores] { return active_profile_id(stores); };
}

}  // namespace tavro::database
