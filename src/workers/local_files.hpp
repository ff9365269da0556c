#pragma once
// The local file operations the chat worker's file tools run, as plain functions. They apply no
// access policy: the file-access gate decides before any of them is called. Every failure is an
// Error whose message is the text the model gets.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::path_util {

// HOME when set and absolute, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// "~" alone and a leading "~/" become the home folder; any other text is returned unchanged.
// Fails "Path is empty" and "Cannot expand '~': unable to resolve home directory".
Result<std::filesystem::path> expand_tilde(std::string_view path);

}  // namespace tavro::path_util

namespace tavro::files {

struct FileEntry {
    std::string name;
    std::string path;
    bool is_directory = false;
};
// {"name","path","is_directory"} in that order.
nlohmann::ordered_json to_ordered_json(FileEntry const& entry);

Result<std::string> read_file(std::string_view path);
Result<std::string> read_file_base64(std::string_view path);
// Replaces the file (parents are not made), then checks its size on disk.
Result<void> write_file(std::string_view path, std::string_view content);
bool path_exists(std::string_view path);
// Directories first, then by lower-cased name; equal names keep the system's order.
Result<std::vector<FileEntry>> list_directory(std::string_view path);
Result<void> create_directory(std::string_view path);

// "<system text> (os error N)", the form the file texts carry.
std::string system_error_text(int error_number);

}  // namespace tavro::files
