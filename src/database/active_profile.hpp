#pragma once
// The active profile as the database needs it: the settings key "activeProfileId".
#include <optional>
#include <string>

#include "core/forward.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"

namespace tavro::database {

// The value of "activeProfileId" in "settings.json" when it is a JSON string, nothing when the
// key is missing or holds another type. Fails only when the store cannot be opened, with the
// store's own error.
Result<std::optional<std::string>> active_profile_id(StoreFiles& stores);

// The same as the source DbOpenOptions and ToolResultServices take. `stores` must outlive it.
ActiveProfileSource active_profile_source(StoreFiles& stores);

}  // namespace tavro::database
