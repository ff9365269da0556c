#pragma once
// The local file operations: the page's file commands, and (read, write, exists, list, create a
// folder) the chat worker's file tools, as plain functions. They apply no access policy: for the
// model the file-access gate decides before any of them is called. Every failure is an Error whose
// message is the text the caller gets; refusals carry the path as passed, "Failed to ..." texts
// the system's. No state; safe from any thread (concurrent writers of one path race, the last wins).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {
class FileOpener;
}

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

// Strict standard Base64 (padding required, no white space, zero trailing bits), decoded before
// the file is touched; then as write_file.
Result<void> write_file_base64(std::string_view path, std::string_view content);
// Makes the missing parent folders, then writes `content` (nothing when absent), replacing any file.
Result<void> create_file(std::string_view path, std::optional<std::string_view> content);
// Following links; false for anything that fails.
bool is_directory(std::string_view path);
// One rename(2): a file at the new path is replaced, nothing is created or copied.
Result<void> rename_path(std::string_view old_path, std::string_view new_path);
// An empty folder (a link to a folder counts as one, and rmdir refuses it) or a file; never recursive.
Result<void> delete_path(std::string_view path);
// Refuses a missing path and a folder; otherwise hands it to the opener and does not wait.
Result<void> open_path_with_default_app(FileOpener& opener, std::string_view path);
Result<void> reveal_in_file_manager(FileOpener& opener, std::string_view path);

// "<system text> (os error N)", the form the file texts carry.
std::string system_error_text(int error_number);

}  // namespace tavro::files
