/*
 * Turns a bundle (the SKILL.md text plus a JSON list of extra files) into a skill folder, and
 * reads such a folder back as a base64 listing. install_skill passes the parsed files to
 * write_skill_tree, which fills a staging folder beside the target; after the renames,
 * bundle_managed_paths names the old files that give way and preserve_user_files_recursive moves
 * the others over. Writer and managed set share is_user_state_path, so a path it matches is
 * neither written nor claimed and the user's copy survives an update. install_skill does not call
 * log_skill_install_failure; recording a failure is a separate step for the caller.
 */
#include "skills/skill_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "skills/skill_paths.hpp"
#include "skills/skill_sync_state.hpp"

namespace tavro {

// Both content fields may be absent at this stage; write_skill_tree refuses an entry that has
// neither. An entry for a user-state path is skipped there before its content is looked at, so it
// needs none.
Result<skills::ExtraFile> JsonRead<skills::ExtraFile>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct ExtraFile");
    skills::ExtraFile file{.path = object.required<std::string>("path"),
                           .content = object.optional<std::string>("content"),
                           .content_b64 = object.optional<std::string>("contentB64")};
    return object.finish(std::move(file));
}

}  // namespace tavro

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

log::Logger& skill_install_log() {
    static auto& logger = log::get("skills");
    return logger;
}

// Counts the folders read, the skill's own folder included, and not the nesting level: 4096
// folders pass and the 4097th fails the listing.
constexpr std::size_t kPayloadWalkFolderBound = 4096;

std::string final_component(std::string_view path) {
    auto const slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Templates that a bundle may ship. Without this exemption the ".env." prefix test in
// is_user_state_path would match the first three, and write_skill_tree would leave them out.
bool never_user_state(std::string_view name) {
    return name == ".env.sample" || name == ".env.example" || name == ".env.template" || name == "config.example.json";
}

bool has_dot_dot_component(fs::path const& path) {
    return std::any_of(path.begin(), path.end(), [](fs::path const& part) { return part == ".."; });
}

// The stream is closed before the second check because buffered bytes may reach the file only
// then; a full disk could otherwise go unnoticed.
Result<void> write_bundle_bytes(fs::path const& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(ErrorKind::Io, std::error_code(errno, std::generic_category()).message());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(ErrorKind::Io, std::error_code(errno, std::generic_category()).message());
    return {};
}

// Used on the failure path, so its own error is dropped and the caller still reports the one that
// started the rollback. A folder that was never created is no error for remove_all.
void remove_tree_quietly(fs::path const& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Must give the same form as normalize_bundle_path, since the result is looked up in the managed
// set: a file written under the bundle path "a\b.py" becomes "a/b.py" in both places.
std::string relative_text(fs::path const& entry, fs::path const& root) {
    auto text = path_text(entry.lexically_relative(root));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// folder is the level being read, while backup_root stays fixed through the recursion so that
// relative paths count from the skill's root. Only non-directories are moved, so an empty folder
// is not carried over. The first failure stops the walk; files moved until then stay in target and
// the others stay in the backup.
Result<void> preserve_user_files_recursive(fs::path const& folder, fs::path const& backup_root, fs::path const& target,
                                           std::set<std::string> const& managed) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        return fail(ErrorKind::Io,
                    fmt::format("Failed to read backup directory {}: {}", path_text(folder), error.message()));
    }
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail(ErrorKind::Io, fmt::format("Failed to read backup entry: {}", error.message()));
        auto const& entry = it->path();
        auto const relative = relative_text(entry, backup_root);
        // Does not follow links: a link to a folder is moved as a link, and the recursion cannot
        // leave the backup through it.
        auto const status = fs::symlink_status(entry, error);
        if (error)
            return fail(ErrorKind::Io, fmt::format("Failed to read entry type for {}: {}", relative, error.message()));
        if (fs::is_directory(status)) {
            TRY(preserve_user_files_recursive(entry, backup_root, target, managed));
            continue;
        }
        // The bundle supplies this path now, so the old copy stays in the backup and is deleted
        // with it.
        if (managed.contains(relative)) continue;
        auto const destination = target / entry.lexically_relative(backup_root);
        // A rename would silently replace an existing file, so whatever the new tree already holds
        // at this path wins.
        if (path_exists(destination)) continue;
        fs::create_directories(destination.parent_path(), error);
        if (error) {
            return fail(ErrorKind::Io,
                        fmt::format("Failed to create parent for preserved file {}: {}", relative, error.message()));
        }
        fs::rename(entry, destination, error);
        if (error)
            return fail(ErrorKind::Io, fmt::format("Failed to preserve user file {}: {}", relative, error.message()));
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop without
    // passing the check inside it. Without this line a half-read folder would count as done, and
    // install_skill would delete the backup with user files still in it.
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to read backup entry: {}", error.message()));
    return {};
}

// Puts the old folder back after a failed step and returns that step's error.
std::unexpected<Error> roll_back_install(Error error, fs::path const& staging, std::optional<fs::path> const& backup,
                                         fs::path const& target) {
    remove_tree_quietly(staging);
    // The backup path is chosen before the old folder is moved, so it may not exist yet. The
    // rename back runs only when the old folder has really left its place; in earlier failures the
    // target was never touched.
    if (backup && path_exists(*backup) && !path_exists(target)) {
        std::error_code ignored;
        fs::rename(*backup, target, ignored);
    }
    return std::unexpected(std::move(error));
}

}  // namespace

// For example "././scripts\run.sh" loses "./" twice and then becomes "scripts/run.sh". Nothing
// else is folded: "a/./b" and "a/../b" keep their middle part, so callers must check for ".."
// themselves.
std::string normalize_bundle_path(std::string_view path) {
    while (path.starts_with("./"))
        path.remove_prefix(2);
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Expects "/" as the separator, so callers normalize first. The template exemption has to come
// before the ".env." prefix test: ".env.local" is user state, ".env.example" is not.
bool is_user_state_path(std::string_view normalized) {
    auto const name = final_component(normalized);
    if (name == ".env" || name == ".DS_Store" || name == "config.json") return true;
    if (never_user_state(name)) return false;
    if (name.starts_with(".env.")) return true;
    if (name.ends_with(".pyc")) return true;
    constexpr std::array<std::string_view, 6> kUserFolders = {"logs",        "state",        ".venv",
                                                              "__pycache__", "node_modules", ".pytest_cache"};
    // Compares whole components, the last one included. In "scripts/logs/run.txt" the first pass
    // sees "scripts" and the second, from index 8, sees "logs" and matches; "my-logs/run.txt" does
    // not match.
    std::size_t start = 0;
    for (;;) {
        auto const end = normalized.find('/', start);
        auto const component =
            normalized.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (std::find(kUserFolders.begin(), kUserFolders.end(), component) != kUserFolders.end()) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// Parsing is kept apart from writing so that install_skill can refuse malformed JSON before it
// creates anything on disk.
Result<std::vector<ExtraFile>> read_extra_files(std::optional<std::string> const& extra_files) {
    if (!extra_files) return std::vector<ExtraFile>{};
    auto parsed = read_text<std::vector<ExtraFile>>(*extra_files);
    if (!parsed) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Failed to parse extra_files JSON: {}", parsed.error().message));
    }
    return std::move(*parsed);
}

std::set<std::string> bundle_managed_paths(std::vector<ExtraFile> const& files, bool with_sync_state) {
    std::set<std::string> managed{"SKILL.md"};
    // Claimed only when the caller brings a new sync state. Without one, the old state file counts
    // as unmanaged and is carried over from the backup like a user file.
    if (with_sync_state) managed.insert(std::string(kSyncStateFileName));
    for (auto const& file : files) {
        auto normalized = normalize_bundle_path(file.path);
        // Must mirror the skip in write_skill_tree. If such a path were claimed here though never
        // written, the user's ".env" would be left in the backup and deleted with it.
        if (is_user_state_path(normalized)) {
            skill_install_log().warn("bundle claimed user-state path {}; ignoring claim (defense-in-depth, see #1933)",
                                     normalized);
            continue;
        }
        managed.insert(std::move(normalized));
    }
    return managed;
}

// Only picks a name and creates nothing. The path lies in the same parent as the target, so the
// later renames normally stay within one file system, and its leading dot keeps the folder out of
// list_skill_dirs.
Result<fs::path> unique_temp_path(fs::path const& parent, std::string_view slug, std::string_view label) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
        if (since_epoch.count() < 0)
            return fail(ErrorKind::Internal, "Failed to build temp path: clock before the epoch");
        auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        auto candidate = parent / fmt::format(".{}.{}.{}-{}-{}", slug, label, ::getpid(), nanos, attempt);
        std::error_code error;
        // symlink_status makes a dangling link count as taken, where a plain existence test would
        // follow it and call the name free.
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
    }
    return fail(ErrorKind::AlreadyExists, fmt::format("Failed to allocate temporary path for {}", slug));
}

Result<void> write_skill_tree(fs::path const& folder, std::string_view skill_md, std::vector<ExtraFile> const& files,
                              std::optional<std::string> const& sync_state_json) {
    std::error_code error;
    // Creates missing parents as well, so a first install works before the skills directory
    // exists.
    fs::create_directories(folder, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to create skill directory: {}", error.message()));
    if (auto written = write_bundle_bytes(folder / kSkillFileName, skill_md); !written)
        return fail(ErrorKind::Io, fmt::format("Failed to write SKILL.md: {}", written.error().message));
    // Entries are checked one by one as they are written, so a bad entry leaves the earlier files
    // behind. The caller has to pass a folder it can throw away, as install_skill does with its
    // staging folder.
    for (auto const& file : files) {
        fs::path const relative(file.path);
        // The path is tested in both forms because a backslash is an ordinary character in a POSIX
        // name: "a\..\b" is a single component as given, and its ".." shows only once it is
        // normalized to "a/../b".
        if (file.path.empty() || relative.is_absolute() || has_dot_dot_component(relative) ||
            has_dot_dot_component(fs::path(normalize_bundle_path(file.path)))) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("Invalid file path (must be relative, no ..): {}", file.path));
        }
        auto const normalized = normalize_bundle_path(file.path);
        if (is_user_state_path(normalized)) {
            skill_install_log().warn(
                "bundle claimed user-state path {}; refusing to write (defense-in-depth, see #1933)", normalized);
            continue;
        }
        auto const destination = folder / relative;
        fs::create_directories(destination.parent_path(), error);
        if (error) {
            return fail(ErrorKind::Io,
                        fmt::format("Failed to create directory for {}: {}", file.path, error.message()));
        }
        std::string bytes;
        // Base64 content wins when an entry carries both forms. An empty string still counts as
        // content and gives an empty file.
        if (file.content_b64) {
            auto decoded = base64_decode_to_string(*file.content_b64);
            if (!decoded) {
                return fail(ErrorKind::InvalidInput,
                            fmt::format("Invalid base64 content for {}: {}", file.path, decoded.error().message));
            }
            bytes = std::move(*decoded);
        } else if (file.content) {
            bytes = *file.content;
        } else {
            return fail(ErrorKind::InvalidInput, fmt::format("Bundle file {} has no content", file.path));
        }
        if (auto written = write_bundle_bytes(destination, bytes); !written)
            return fail(ErrorKind::Io, fmt::format("Failed to write {}: {}", file.path, written.error().message));
        // Bundle entries carry no mode, so scripts are made executable by their extension.
        if (file.path.size() >= 3 && (file.path.ends_with(".sh") || file.path.ends_with(".py")))
            ::chmod(destination.c_str(), 0755);
    }
    if (sync_state_json) TRY(write_sync_state_file(folder, *sync_state_json));
    return {};
}

// The order limits what a failure can damage: slug and JSON are checked first, then the whole tree
// is written to staging, and only then is the old folder touched. Once staging has been renamed to
// the target the install counts as done, and later trouble is logged, not returned.
Result<std::string> install_skill(std::string const& skills_dir, std::string const& slug, std::string const& content,
                                  std::optional<std::string> const& extra_files,
                                  std::optional<std::string> const& sync_state_json) {
    TRY(validate_skill_slug(slug));
    fs::path const parent(skills_dir);
    auto const target = parent / slug;
    auto files = TRY(read_extra_files(extra_files));
    auto const staging = TRY(unique_temp_path(parent, slug, "installing"));
    std::optional<fs::path> backup;
    // Stays empty on a first install, which tells the later steps that there is nothing to move
    // aside, restore or merge.
    if (path_exists(target)) backup = TRY(unique_temp_path(parent, slug, "backup"));

    if (auto written = write_skill_tree(staging, content, files, sync_state_json); !written)
        return roll_back_install(std::move(written).error(), staging, backup, target);
    std::error_code error;
    // The old folder has to leave first, since a directory cannot be renamed onto one that is not
    // empty.
    if (backup) {
        fs::rename(target, *backup, error);
        if (error) {
            return roll_back_install(
                Error{fmt::format("Failed to stage existing skill directory: {}", error.message()), ErrorKind::Io, {}},
                staging, backup, target);
        }
    }
    fs::rename(staging, target, error);
    if (error) {
        return roll_back_install(
            Error{fmt::format("Failed to activate skill directory: {}", error.message()), ErrorKind::Io, {}}, staging,
            backup, target);
    }

    if (backup && path_exists(*backup)) {
        auto const managed = bundle_managed_paths(files, sync_state_json.has_value());
        // The backup is removed only after every user file has been moved. If one move fails, the
        // backup is kept, as it may hold the only copy of the files not yet moved.
        if (auto preserved = preserve_user_files_recursive(*backup, *backup, target, managed); preserved) {
            fs::remove_all(*backup, error);
            if (error) {
                skill_install_log().warn(
                    "Installed skill '{}' successfully but failed to remove backup directory {}: {}", slug,
                    path_text(*backup), error.message());
            }
        } else {
            skill_install_log().warn(
                "Installed skill '{}' but preserving user files from backup {} failed: {}. Backup retained for manual "
                "recovery.",
                slug, path_text(*backup), preserved.error().message);
        }
    }
    return path_text(target / kSkillFileName);
}

// Walks with an explicit stack instead of recursion. Any unreadable folder or file fails the whole
// listing, so a caller never receives a partial payload as if it were complete.
Result<nlohmann::ordered_json> list_skill_payload_files(std::string const& skills_dir, std::string const& slug) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    if (!folder) return fail(ErrorKind::NotFound, fmt::format("Skill directory not found for slug: {}", slug));
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<fs::path> stack{*folder};
    std::size_t folders_read = 0;
    while (!stack.empty()) {
        if (++folders_read > kPayloadWalkFolderBound)
            return fail(ErrorKind::InvalidInput, "Skill directory walk exceeded depth bound");
        auto const current = std::move(stack.back());
        stack.pop_back();
        std::error_code error;
        fs::directory_iterator entries(current, error);
        if (error) {
            return fail(ErrorKind::Io,
                        fmt::format("Failed to read directory {}: {}", path_text(current), error.message()));
        }
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error) return fail(ErrorKind::Io, fmt::format("Directory entry error: {}", error.message()));
            auto const& entry = it->path();
            // Links are not followed: they are neither directories nor regular files here, so they
            // are left out and cannot lead the walk into a loop.
            auto const status = fs::symlink_status(entry, error);
            if (error)
                return fail(ErrorKind::Io, fmt::format("Failed to stat {}: {}", path_text(entry), error.message()));
            if (fs::is_directory(status)) {
                stack.push_back(entry);
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            std::string relative;
            for (auto const& part : entry.lexically_relative(*folder)) {
                if (!unicode::is_valid_utf8(part.native())) continue;
                if (!relative.empty()) relative += "/";
                relative += part.native();
            }
            // Compared with the path from the skill's root, so only the top-level SKILL.md is left
            // out; "docs/SKILL.md" is listed.
            if (relative == "SKILL.md" || relative == kSyncStateFileName || relative == ".tavro-recording" ||
                relative.starts_with(".tavro-recording/"))
                continue;
            std::ifstream in(entry, std::ios::binary);
            std::ostringstream bytes;
            if (in) bytes << in.rdbuf();
            // Tests the input stream, not bytes: copying an empty file sets the fail bit on bytes,
            // and that file is still listed, with empty content.
            if (!in)
                return fail(ErrorKind::Io, fmt::format("Failed to read {}: cannot open the file", path_text(entry)));
            found.emplace_back(std::move(relative), base64_encode(bytes.str()));
        }
        if (error) return fail(ErrorKind::Io, fmt::format("Directory entry error: {}", error.message()));
    }
    // Directory order is unspecified; sorting by path makes the listing the same for the same
    // files.
    std::sort(found.begin(), found.end());
    auto out = nlohmann::ordered_json::array();
    for (auto& [path, content] : found)
        out.push_back(nlohmann::ordered_json{{"path", std::move(path)}, {"contentB64", std::move(content)}});
    return out;
}

// Appends one JSON object per line, so earlier records stay as they are.
Result<void> log_skill_install_failure(std::string const& log_path, std::string const& slug, std::string const& phase,
                                       std::vector<std::string> const& missing_files) {
    fs::path const path(log_path);
    // A bare file name such as "install.log" has an empty parent, and there is no folder to
    // create.
    if (auto const parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return fail(ErrorKind::Io, fmt::format("Failed to create log directory: {}", error.message()));
    }
    auto const now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (now_ms < 0) return fail(ErrorKind::Internal, "Failed to read clock: before the Unix epoch");
    nlohmann::ordered_json record;
    // The record keeps insertion order, so the order of these assignments is the key order in the
    // log.
    record["missingFiles"] = missing_files;
    record["phase"] = phase;
    record["slug"] = slug;
    record["timestamp"] = format_rfc3339_ms(now_ms, SubSecond::Millis);
    auto const line = record.dump() + "\n";
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) {
        return fail(ErrorKind::Io, fmt::format("Failed to open install log {}: {}", log_path,
                                               std::error_code(errno, std::generic_category()).message()));
    }
    out << line;
    out.close();
    if (!out) return fail(ErrorKind::Io, "Failed to write install-log entry: write failed");
    return {};
}

}  // namespace tavro::skills
