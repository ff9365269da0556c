#pragma once
// The publisher a tool name belongs to, for grouping the tool inventory.
#include <optional>
#include <string>
#include <string_view>

namespace tavro::chat_model_worker {

// For "mcp__{publisher}__..." and "gateway__{publisher}__...": the publisher (the whole rest when no
// further "__" follows); nothing for other names and for an empty publisher.
std::optional<std::string> tool_publisher(std::string_view tool_name);

}  // namespace tavro::chat_model_worker
