#pragma once
// The MCP records a stdio server's replies are read into and the page gets back. Free-form
// members (schemas, capabilities, content blocks) are kept exactly as received and written back
// unchanged; records are written with their members in the protocol's order.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tavro::mcp {

inline constexpr char const* kProtocolVersion = "2024-11-05";
inline constexpr char const* kClientName = "tavro-desktop";
inline constexpr char const* kClientVersion = "0.1.0";

// A free-form member (schema, capabilities, content), kept as received; never null once read.
using FreeJson = std::shared_ptr<nlohmann::json const>;

struct ServerInfo {
    std::string name;
    std::string version;
};

struct McpInitializeResult {
    std::string protocol_version;
    FreeJson capabilities;
    ServerInfo server_info;
};

struct McpTool {
    std::string name;
    // The protocol makes it optional: a tool without one is listed with the empty text.
    std::string description;
    FreeJson input_schema;
};

struct McpResource {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
};

struct McpToolResult {
    FreeJson content;  // the array of content blocks
    bool is_error = false;
};

struct ToolsListResponse {
    std::vector<McpTool> tools;
};

struct ResourcesListResponse {
    std::vector<McpResource> resources;
};

// {"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":..,"version":..}}
nlohmann::ordered_json initialize_params();

nlohmann::ordered_json to_page_json(McpInitializeResult const& result);
nlohmann::ordered_json to_page_json(McpTool const& tool);
nlohmann::ordered_json to_page_json(McpResource const& resource);
nlohmann::ordered_json to_page_json(McpToolResult const& result);

}  // namespace tavro::mcp

template <>
struct tavro::JsonRead<tavro::mcp::ServerInfo> {
    static Result<mcp::ServerInfo> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::mcp::McpInitializeResult> {
    static Result<mcp::McpInitializeResult> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::mcp::McpTool> {
    static Result<mcp::McpTool> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::mcp::McpResource> {
    static Result<mcp::McpResource> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::mcp::McpToolResult> {
    static Result<mcp::McpToolResult> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::mcp::ToolsListResponse> {
    static Result<mcp::ToolsListResponse> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::mcp::ResourcesListResponse> {
    static Result<mcp::ResourcesListResponse> read(nlohmann::json const& value, ReadContext& context);
};
