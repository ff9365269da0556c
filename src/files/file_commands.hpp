#pragma once
// The page's thirteen file commands over local_files.hpp: the same operations, with the page's
// argument types. All are direct commands: each finishes its file-system work before it answers.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/file_opener.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"

namespace tavro::files {

Result<std::string> read_file_command(std::string const& path);
Result<std::string> read_file_base64_command(std::string const& path);
Result<void> write_file_command(std::string const& path, std::string const& content);
Result<void> write_file_base64_command(std::string const& path, std::string const& content);
Result<void> create_file_command(std::string const& path, std::optional<std::string> const& content);
Result<void> create_directory_command(std::string const& path);
// An array of {"name","path","is_directory"}.
Result<nlohmann::ordered_json> list_directory_command(std::string const& path);
bool path_exists_command(std::string const& path);
bool is_directory_command(std::string const& path);
Result<void> rename_path_command(std::string const& old_path, std::string const& new_path);
Result<void> delete_path_command(std::string const& path);
Result<void> open_path_with_default_app_command(State<FileOpener> opener, std::string const& path);
Result<void> reveal_in_file_manager_command(State<FileOpener> opener, std::string const& path);

}  // namespace tavro::files
