#pragma once
// The privacy-protected home folders (Desktop, Documents, Downloads). Only macOS guards them;
// here every check answers "unsupported", so nothing is ever blocked by them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::chat_model_worker {

enum class FolderAccessKey { Desktop, Documents, Downloads };
enum class FolderAccessStatus { Granted, Denied, Unsupported };

std::string_view folder_label(FolderAccessKey key);  // "Desktop", ...

struct FolderAccessCheck {
    FolderAccessKey key = FolderAccessKey::Desktop;
    FolderAccessStatus status = FolderAccessStatus::Unsupported;
    std::string label;
    std::string path;  // HOME joined with the label; "" without HOME
    std::string message;
    bool can_request = false;
};

FolderAccessCheck check_for_targets(FolderAccessKey key);

// The protected folder `path` lies in (the folder itself included), compared by components and
// case-sensitively; none without a home.
std::optional<FolderAccessKey> protected_folder_for_path(std::filesystem::path const& path,
                                                         std::optional<std::filesystem::path> const& home);

}  // namespace tavro::chat_model_worker
