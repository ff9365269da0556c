/*
 * Recognises two fixed prefixes and cuts out what lies between the prefix and the next "__".
 */
#include "workers/tool_publisher.hpp"

namespace tavro::chat_model_worker {

std::optional<std::string> tool_publisher(std::string_view tool_name) {
    std::string_view rest;
    if (tool_name.starts_with("mcp__")) {
        rest = tool_name.substr(5);
    } else if (tool_name.starts_with("gateway__")) {
        rest = tool_name.substr(9);
    } else {
        return std::nullopt;
    }
    // "mcp__a__b" gives "a"; in "mcp__a" find returns npos, so substr keeps all of "a".
    auto const publisher = rest.substr(0, rest.find("__"));
    if (publisher.empty()) return std::nullopt;
    return std::string(publisher);
}

}  // namespace tavro::chat_model_worker
