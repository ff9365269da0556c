/*
 * Decides whether a tool may read or write a path: allow, ask for approval or deny. A policy
 * object is made once by FileAccessPolicy::create, which fixes the canonical project root, and
 * evaluate then judges each path against it. evaluate turns the raw path into a canonical one
 * before it compares anything, so links are judged by where they lead. The sandbox mode, the
 * sensitive places and the project root are then tested in that order, and what is not settled by
 * them goes to approval_or_deny.
 */
#include "workers/file_access.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "files/local_files.hpp"

namespace tavro::chat_model_worker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideScope =
    "File access denied by the current project scope. Select Full Access or use an approval-enabled policy for "
    "external files.";

// Relative to the home folder. The Linux places of the same kinds of file as the macOS ones.
constexpr std::array<std::string_view, 17> kSensitiveLocations{
    ".ssh",
    ".aws",
    ".gnupg",
    ".tavro",
    ".config/tavro",
    ".config/gcloud",
    ".config/autostart",
    "Library/LaunchAgents",
    ".config/systemd",
    ".local/share/applications",
    ".local/share/keyrings",
    ".pam_environment",
    ".bashrc",
    ".bash_profile",
    ".profile",
    ".zshrc",
    ".xprofile",
};

// Matched against the last path component wherever the file lies. Entries must be in lower case,
// because the name is lowered before the comparison.
constexpr std::array<std::string_view, 8> kSensitiveNames{".zshrc",   ".npmrc",    ".netrc",     ".bashrc",
                                                          ".profile", ".zprofile", ".gitconfig", ".bash_profile"};

FileAccessDecision deny(std::string message) { return {FileAccessDecision::Outcome::Deny, {}, std::move(message)}; }

// Follows links, so a link whose target is missing counts as unreadable; resolve relies on is_link
// to tell that case from a new file.
bool metadata_readable(fs::path const& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Uses lstat to look at the entry itself, which also finds a link that leads nowhere.
bool is_link(fs::path const& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_existing_directory(fs::path const& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool has_parent_component(fs::path const& path) {
    for (auto const& part : path)
        if (part == "..") return true;
    return false;
}

// The canonical path, or the canonical nearest existing ancestor with the missing names after it.
std::expected<fs::path, std::string> resolve(fs::path const& candidate) {
    std::error_code error;
    // An existing path is resolved in full, links included, so a link inside the project that
    // leads outside is judged as outside.
    if (metadata_readable(candidate)) {
        auto canonical = fs::canonical(candidate, error);
        if (error) return std::unexpected("File access denied: path could not be resolved.");
        return canonical;
    }
    std::vector<fs::path> missing;
    fs::path current = candidate;
    for (;;) {
        // A dangling link would be followed by the write that creates it: never treat it as new.
        if (is_link(current)) return std::unexpected("File access denied: path could not be resolved.");
        auto name = current.filename();
        // Stops at the root, whose parent is itself, and at a path that ends in a separator, whose
        // last name is empty. Without this the climb might not end.
        if (name.empty() || !current.has_parent_path() || current.parent_path() == current)
            return std::unexpected("File access denied: path has no existing ancestor.");
        missing.push_back(std::move(name));
        current = current.parent_path();
        if (metadata_readable(current)) break;
    }
    auto ancestor = fs::canonical(current, error);
    if (error) return std::unexpected("File access denied: path ancestor could not be resolved.");
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        ancestor /= *it;
    return ancestor;
}

}  // namespace

// Maps a tool name to the access it needs. nullopt means that the name is not one of the file
// tools listed here; a new file tool has to be added to get a kind.
std::optional<FileAccessKind> file_access_kind(std::string_view tool_name) {
    if (tool_name == "read_file" || tool_name == "path_exists" || tool_name == "list_directory" ||
        tool_name == "read_file_base64")
        return FileAccessKind::Read;
    if (tool_name == "write_file" || tool_name == "create_directory" || tool_name == "write_pdf_from_html")
        return FileAccessKind::Write;
    return std::nullopt;
}

std::string_view operation_text(FileAccessKind kind) { return kind == FileAccessKind::Read ? "read" : "write"; }

// Compares whole components, not characters: /a/proj2 is not within /a/proj, though the string
// begins alike. A path is within itself. Nothing is resolved here, so both paths should be
// canonical.
bool path_within(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool is_sensitive_path(fs::path const& resolved, std::optional<fs::path> const& home) {
    if (!home) return false;
    std::vector<fs::path> homes{*home};
    std::error_code error;
    // The resolved path is canonical, but the home folder may be reached through a link. Both
    // forms are tested, otherwise /home/a linked to /data/a would hide the places under it.
    if (auto canonical = fs::canonical(*home, error); !error && canonical != *home) homes.push_back(canonical);
    for (auto const& base : homes) {
        for (auto location : kSensitiveLocations)
            if (path_within(resolved, base / std::string(location))) return true;
    }
    auto const last = resolved.filename().string();
    if (!unicode::is_valid_utf8(last)) return false;
    auto const lowered = ascii_lower(last);
    for (auto name : kSensitiveNames)
        if (lowered == name) return true;
    return false;
}

// An absent or blank folder gives a policy without a project root: relative paths are then denied,
// and absolute ones count as outside the project. A folder that cannot be resolved is an error,
// not a policy without a root.
Result<FileAccessPolicy> FileAccessPolicy::create(orchestrator::EffectiveAgentPolicy policy,
                                                  std::optional<std::string> const& project_folder) {
    FileAccessPolicy made;
    made.m_policy = std::move(policy);
    if (!project_folder || unicode::is_blank(*project_folder)) return made;
    auto expanded = TRY(path_util::expand_tilde(*project_folder));
    std::error_code error;
    auto canonical = fs::canonical(expanded, error);
    if (error) return fail(ErrorKind::NotFound, "The selected project folder is unavailable.");
    made.m_project_root = std::move(canonical);
    return made;
}

// Only these two approval policies can ask the user; under any other value the request is denied
// outright.
FileAccessDecision FileAccessPolicy::approval_or_deny(FileAccessTarget target) const {
    if (m_policy.approval_policy == "untrusted" || m_policy.approval_policy == "on-request")
        return {FileAccessDecision::Outcome::RequireApproval, std::move(target), {}};
    return deny(std::string(kOutsideScope));
}

FileAccessDecision FileAccessPolicy::evaluate(std::string_view raw_path, FileAccessKind kind) const {
    // A null byte would end the path early in the C calls below, so that the path checked would
    // differ from the one given.
    if (raw_path.empty() || raw_path.find('\0') != std::string_view::npos)
        return deny("File access denied: invalid path.");
    auto expanded = path_util::expand_tilde(raw_path);
    if (!expanded) return deny(expanded.error().message);
    // Before any resolution: a ".." that would land back inside the project is still refused.
    if (has_parent_component(*expanded)) return deny("File access denied: parent traversal is not allowed.");
    fs::path candidate = *expanded;
    if (!candidate.is_absolute()) {
        if (!m_project_root) return deny("File access denied: choose a project folder before using a relative path.");
        // Relative paths start at the project root, not at the working folder of the process.
        candidate = *m_project_root / candidate;
    }
    auto resolved = resolve(candidate);
    if (!resolved) return deny(std::move(resolved.error()));

    FileAccessTarget target;
    target.path = std::move(*resolved);
    target.kind = kind;
    // Reading an existing directory has that directory as its scope; otherwise it is the parent.
    // Listing /p/src gives /p/src, and so does reading /p/src/a.txt, but creating /p/src gives /p.
    if (kind == FileAccessKind::Read && is_existing_directory(target.path)) {
        target.scope_dir = target.path;
    } else {
        target.scope_dir = target.path.has_parent_path() ? target.path.parent_path() : target.path;
    }
    target.sensitive = is_sensitive_path(target.path, path_util::home_dir());

    auto const& mode = m_policy.sandbox_mode;
    // Full access is settled before the sensitive and project tests, yet the target still carries
    // its sensitive mark for the caller.
    if (mode == "danger-full-access" || mode == "full-access")
        return {FileAccessDecision::Outcome::Allow, std::move(target), {}};
    // Comes before the approval branches, so a write in read-only mode is denied and cannot be
    // approved.
    if (kind == FileAccessKind::Write && mode == "read-only")
        return deny("File write denied: Agent Sandbox Mode is Read Only.");
    // Tested before the project root, so a .npmrc inside the project is not allowed automatically.
    if (target.sensitive) return approval_or_deny(std::move(target));
    if (!m_project_root || !path_within(target.path, *m_project_root)) return approval_or_deny(std::move(target));
    // Inside the project, writes pass at this point, while reads pass only with auto_approve_reads
    // and otherwise need approval.
    if (kind == FileAccessKind::Write || m_policy.auto_approve_reads)
        return {FileAccessDecision::Outcome::Allow, std::move(target), {}};
    return approval_or_deny(std::move(target));
}

}  // namespace tavro::chat_model_worker
