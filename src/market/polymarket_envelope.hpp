#pragma once
// The {"success", "data", "error"} answer of the credential and signing commands: "data" only on
// success (null included), "error" only on failure.
#include <string>

#include <nlohmann/json.hpp>

namespace tavro::polymarket {

inline nlohmann::ordered_json success_envelope(nlohmann::ordered_json data) {
    nlohmann::ordered_json envelope;
    envelope["success"] = true;
    envelope["data"] = std::move(data);
    return envelope;
}

inline nlohmann::ordered_json failure_envelope(std::string error) {
    nlohmann::ordered_json envelope;
    envelope["success"] = false;
    envelope["error"] = std::move(error);
    return envelope;
}

}  // namespace tavro::polymarket
