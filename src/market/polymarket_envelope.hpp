#pragma once
// The {"success", "data", "error"} answer of the credential and signing commands: "data" only on
// success (null included), "error" only on failure.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavro::polymarket {

nlohmann::ordered_json success_envelope(nlohmann::ordered_json data);
nlohmann::ordered_json failure_envelope(std::string error);

}  // namespace tavro::polymarket
