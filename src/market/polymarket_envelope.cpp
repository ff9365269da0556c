#include "market/polymarket_envelope.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavro::polymarket {

nlohmann::ordered_json success_envelope(nlohmann::ordered_json data) {
    nlohmann::ordered_json envelope;
    envelope["success"] = true;
    envelope["data"] = std::move(data);
    return envelope;
}

nlohmann::ordered_json failure_envelope(std::string error) {
    nlohmann::ordered_json envelope;
    envelope["success"] = false;
    envelope["error"] = std::move(error);
    return envelope;
}

}  // namespace tavro::polymarket
