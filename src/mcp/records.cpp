#include "mcp/records.hpp"

#include <nlohmann/json.hpp>

namespace tavro {

Result<mcp::ServerInfo> JsonRead<mcp::ServerInfo>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct ServerInfo");
    mcp::ServerInfo info{.name = object.required<std::string>("name"),
                         .version = object.required<std::string>("version")};
    return object.finish(std::move(info));
}

Result<mcp::McpInitializeResult> JsonRead<mcp::McpInitializeResult>::read(nlohmann::json const& value,
                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct McpInitializeResult");
    mcp::McpInitializeResult result{
        .protocol_version = object.required<std::string>("protocolVersion"),
        .capabilities = std::make_shared<nlohmann::json const>(object.required<nlohmann::json>("capabilities")),
        .server_info = object.required<mcp::ServerInfo>("serverInfo")};
    return object.finish(std::move(result));
}

Result<mcp::McpTool> JsonRead<mcp::McpTool>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct McpTool");
    mcp::McpTool tool{
        .name = object.required<std::string>("name"),
        .description = object.optional<std::string>("description").value_or(""),
        .input_schema = std::make_shared<nlohmann::json const>(object.required<nlohmann::json>("inputSchema"))};
    return object.finish(std::move(tool));
}

Result<mcp::McpResource> JsonRead<mcp::McpResource>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct McpResource");
    mcp::McpResource resource{.uri = object.required<std::string>("uri"),
                              .name = object.required<std::string>("name"),
                              .description = object.optional<std::string>("description"),
                              .mime_type = object.optional<std::string>("mimeType")};
    return object.finish(std::move(resource));
}

Result<mcp::McpToolResult> JsonRead<mcp::McpToolResult>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct McpToolResult");
    auto blocks = object.required<std::vector<nlohmann::json>>("content");
    mcp::McpToolResult result{.content = std::make_shared<nlohmann::json const>(std::move(blocks)),
                              .is_error = object.optional_or<bool>("isError", false)};
    return object.finish(std::move(result));
}

Result<mcp::ToolsListResponse> JsonRead<mcp::ToolsListResponse>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct ToolsListResponse");
    mcp::ToolsListResponse list{.tools = object.required<std::vector<mcp::McpTool>>("tools")};
    return object.finish(std::move(list));
}

Result<mcp::ResourcesListResponse> JsonRead<mcp::ResourcesListResponse>::read(nlohmann::json const& value,
                                                                              ReadContext& context) {
    ObjectReader object(value, context, "struct ResourcesListResponse");
    mcp::ResourcesListResponse list{.resources = object.required<std::vector<mcp::McpResource>>("resources")};
    return object.finish(std::move(list));
}

namespace mcp {

namespace {

// Free-form values keep sorted members at every depth; the ordered tree is built from that order.
nlohmann::ordered_json as_ordered(FreeJson const& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json initialize_params() {
    nlohmann::ordered_json params;
    params["protocolVersion"] = kProtocolVersion;
    params["capabilities"] = nlohmann::ordered_json::object();
    params["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
    return params;
}

nlohmann::ordered_json to_page_json(McpInitializeResult const& result) {
    nlohmann::ordered_json out;
    out["protocolVersion"] = result.protocol_version;
    out["capabilities"] = as_ordered(result.capabilities);
    out["serverInfo"] = {{"name", result.server_info.name}, {"version", result.server_info.version}};
    return out;
}

nlohmann::ordered_json to_page_json(McpTool const& tool) {
    nlohmann::ordered_json out;
    out["name"] = tool.name;
    out["description"] = tool.description;
    out["inputSchema"] = as_ordered(tool.input_schema);
    return out;
}

nlohmann::ordered_json to_page_json(McpResource const& resource) {
    nlohmann::ordered_json out;
    out["uri"] = resource.uri;
    out["name"] = resource.name;
    if (resource.description) out["description"] = *resource.description;
    if (resource.mime_type) out["mimeType"] = *resource.mime_type;
    return out;
}

nlohmann::ordered_json to_page_json(McpToolResult const& result) {
    nlohmann::ordered_json out;
    out["content"] = result.content ? as_ordered(result.content) : nlohmann::ordered_json::array();
    out["isError"] = result.is_error;
    return out;
}

}  // namespace mcp

}  // namespace tavro
