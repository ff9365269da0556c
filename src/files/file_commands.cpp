/*
 * Forwards the page's file commands to the operations in local_files, which expand the path, do
 * the work and word the errors. The layer keeps no state; it only adapts argument types and turns
 * a directory listing into JSON. The two commands that hand a path to the desktop also pass on the
 * registered opener.
 */
#include "files/file_commands.hpp"

#include <nlohmann/json.hpp>

#include "files/local_files.hpp"

namespace tavro::files {

Result<std::string> read_file_command(std::string const& path) { return read_file(path); }

Result<std::string> read_file_base64_command(std::string const& path) { return read_file_base64(path); }

Result<void> write_file_command(std::string const& path, std::string const& content) {
    return write_file(path, content);
}

Result<void> write_file_base64_command(std::string const& path, std::string const& content) {
    return write_file_base64(path, content);
}

Result<void> create_file_command(std::string const& path, std::optional<std::string> const& content) {
    // A missing content stays missing here; `create_file` then writes an empty file, as it does
    // for an empty string.
    return create_file(path, content ? std::optional<std::string_view>(*content) : std::nullopt);
}

Result<void> create_directory_command(std::string const& path) { return create_directory(path); }

Result<nlohmann::ordered_json> list_directory_command(std::string const& path) {
    auto entries = TRY(list_directory(path));
    // Starts as an explicit array, so an empty directory answers [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (auto const& entry : entries)
        out.push_back(to_ordered_json(entry));
    return out;
}

bool path_exists_command(std::string const& path) { return path_exists(path); }

bool is_directory_command(std::string const& path) { return is_directory(path); }

Result<void> rename_path_command(std::string const& old_path, std::string const& new_path) {
    return rename_path(old_path, new_path);
}

Result<void> delete_path_command(std::string const& path) { return delete_path(path); }

// The opener arrives as shared state and is dereferenced only for this call.
Result<void> open_path_with_default_app_command(State<FileOpener> opener, std::string const& path) {
    return open_path_with_default_app(*opener, path);
}

Result<void> reveal_in_file_manager_command(State<FileOpener> opener, std::string const& path) {
    return reveal_in_file_manager(*opener, path);
}

}  // namespace tavro::files
