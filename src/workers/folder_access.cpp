/*
 * Matches paths against three home folders, with folder_label giving both the text people read and
 * the folder's name under home, so a changed label also changes which paths match.
 */
#include "workers/folder_access.hpp"

#include <array>
#include <cstdlib>

#include "core/unicode.hpp"
#include "workers/file_access.hpp"

namespace tavro::chat_model_worker {

std::string_view folder_label(FolderAccessKey key) {
    switch (key) {
        case FolderAccessKey::Desktop:
            return "Desktop";
        case FolderAccessKey::Documents:
            return "Documents";
        case FolderAccessKey::Downloads:
            return "Downloads";
    }
    // Reached only by a value outside the enum.
    return "Desktop";
}

// Nothing is probed: status and can_request keep their defaults, and only the key and the texts
// are filled in.
FolderAccessCheck check_for_targets(FolderAccessKey key) {
    FolderAccessCheck check;
    check.key = key;
    check.label = std::string(folder_label(key));
    char const* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        check.path = unicode::to_valid_utf8((std::filesystem::path(home) / check.label).string());
    check.message = "Folder access permissions are managed by macOS and only apply on macOS.";
    return check;
}

std::optional<FolderAccessKey> protected_folder_for_path(std::filesystem::path const& path,
                                                         std::optional<std::filesystem::path> const& home) {
    if (!home) return std::nullopt;
    for (auto key : {FolderAccessKey::Desktop, FolderAccessKey::Documents, FolderAccessKey::Downloads}) {
        if (path_within(path, *home / std::string(folder_label(key)))) return key;
    }
    return std::nullopt;
}

}  // namespace tavro::chat_model_worker
