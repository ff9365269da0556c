/*
 * Builds the JSON definitions of the file tools, each a function with a name, a description and a
 * parameter schema. file_tool_definitions() lists the tools and passes each through file_tool(),
 * which gives them one common shape. Every call returns a new vector, so a test may change its own
 * copy.
 */
#pragma once
// The page's six local file tools as they reach the chat worker, in the page's order.
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::chat_model_worker::chat_test {

// Every property becomes a required string. The required array keeps the order given, while a
// nlohmann::json object sorts its keys: write_file has required path, content but properties
// content, path.
inline nlohmann::json file_tool(char const* name, char const* description,
                                std::vector<std::pair<char const*, char const*>> const& properties) {
    // Both containers are created explicitly, since a default json value is null and a tool
    // without properties would then carry null instead of an empty object and array.
    nlohmann::json props = nlohmann::json::object();
    auto required = nlohmann::json::array();
    for (auto const& [property, text] : properties) {
        props[property] = {{"type", "string"}, {"description", text}};
        required.push_back(property);
    }
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", description},
              {"parameters", {{"type", "object"}, {"properties", props}, {"required", required}}}}}};
}

// The order of this list is the order of the result. The escaped bytes in the base64 text are one
// UTF-8 dash; dump() throws by default on invalid UTF-8, so they must stay together.
inline std::vector<nlohmann::json> file_tool_definitions() {
    return {
        file_tool("read_file", "Read the contents of a file at the given path. Returns the file contents as text.",
                  {{"path", "The absolute or relative path to the file to read"}}),
        file_tool("read_file_base64",
                  "Read a file from the local filesystem and return its bytes as a base64-encoded string. Use this "
                  "for binary files (PDF, images, audio, video, Office documents) when you need to upload them to a "
                  "publisher API that accepts base64 input \xE2\x80\x94 for example, sending a PDF to the "
                  "tavro-docreader publisher's /process endpoint via tavro__call_publisher with {\"file\": "
                  "\"<base64-string>\"}. Prefer read_file for plain text. Files up to 50 MB are supported.",
                  {{"path", "The absolute or relative path to the binary file to read and base64-encode"}}),
        file_tool("list_directory",
                  "List all files and subdirectories in a directory. Returns name, path, and whether each entry is a "
                  "directory.",
                  {{"path", "The absolute or relative path to the directory to list"}}),
        file_tool(
            "write_file",
            "Write content to a file, creating it if it doesn't exist or overwriting if it does. Use with "
            "caution.",
            {{"path", "The path where the file should be written"}, {"content", "The content to write to the file"}}),
        file_tool("path_exists", "Check if a file or directory exists at the given path.",
                  {{"path", "The path to check"}}),
        file_tool("create_directory",
                  "Create a new directory at the given path, including any parent directories that don't exist.",
                  {{"path", "The path of the directory to create"}}),
    };
}

}  // namespace tavro::chat_model_worker::chat_test
