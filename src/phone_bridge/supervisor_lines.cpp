// The request line parser and the reply objects: pure, no I/O (the fuzz target links only this).
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json.hpp"
#include "phone_bridge/line_reader.hpp"
#include "phone_bridge/supervisor_requests.hpp"

namespace tavro::phone_bridge {

nlohmann::json error_response(nlohmann::json id, std::int32_t code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

nlohmann::json success_response(nlohmann::json id, nlohmann::json result) {
    return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

std::variant<SupervisorRequest, nlohmann::json> parse_supervisor_line(std::string_view line) {
    if (line.size() > kMaxSupervisorLine)
        return error_response(nullptr, -32600, "supervisor request line is too large");
    auto document = parse_strict(line);
    if (!document) return error_response(nullptr, -32700, "parse error");
    nlohmann::json value = std::move(*document).take_root();
    if (!value.is_object()) return error_response(nullptr, -32600, "invalid supervisor request");
    nlohmann::json id = value.contains("id") ? value["id"] : nlohmann::json(nullptr);
    auto method = value.find("method");
    if (method == value.end() || !method->is_string())
        return error_response(std::move(id), -32600, "method is required");
    auto const& name = method->get_ref<std::string const&>();
    if (std::ranges::find(kSupervisorMethods, name) == kSupervisorMethods.end())
        return error_response(std::move(id), -32601, "unknown supervisor method");
    nlohmann::json params = value.contains("params") ? value["params"] : nlohmann::json::object();
    return SupervisorRequest{std::make_shared<nlohmann::json const>(std::move(id)), name,
                             std::make_shared<nlohmann::json const>(std::move(params))};
}

}  // namespace tavro::phone_bridge
