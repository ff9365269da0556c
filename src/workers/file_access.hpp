#pragma once
// Which paths the model's file tools may touch in a gateway chat turn: refused, allowed, or only
// after a person's approval. Paths are compared by components, never as text prefixes, and
// resolved through links (or through their nearest existing ancestor) before any rule applies.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "orchestrator/types.hpp"

namespace tavro::chat_model_worker {

enum class FileAccessKind { Read, Write };

// The file tools by name; anything else is no file tool.
std::optional<FileAccessKind> file_access_kind(std::string_view tool_name);
std::string_view operation_text(FileAccessKind kind);  // "read" / "write"

struct FileAccessTarget {
    std::filesystem::path path;       // canonical; its last names may not exist yet
    std::filesystem::path scope_dir;  // what trusting a folder for this target covers
    FileAccessKind kind = FileAccessKind::Read;
    bool sensitive = false;
};

struct FileAccessDecision {
    enum class Outcome { Allow, RequireApproval, Deny };
    Outcome outcome = Outcome::Deny;
    FileAccessTarget target;  // Allow and RequireApproval
    std::string message;      // Deny
};

// Whether `path` is `root` or lies under it, component by component.
bool path_within(std::filesystem::path const& path, std::filesystem::path const& root);

// Credentials, shell start-up files and autostart locations under the home folder.
bool is_sensitive_path(std::filesystem::path const& resolved, std::optional<std::filesystem::path> const& home);

class FileAccessPolicy {
public:
    // Once per turn. A blank folder is no project; a folder that cannot be resolved fails with
    // "The selected project folder is unavailable.".
    static Result<FileAccessPolicy> create(orchestrator::EffectiveAgentPolicy policy,
                                           std::optional<std::string> const& project_folder);

    FileAccessDecision evaluate(std::string_view raw_path, FileAccessKind kind) const;
    FileAccessDecision approval_or_deny(FileAccessTarget target) const;

    std::optional<std::filesystem::path> const& project_root() const { return m_project_root; }

private:
    orchestrator::EffectiveAgentPolicy m_policy;
    std::optional<std::filesystem::path> m_project_root;
};

}  // namespace tavro::chat_model_worker
