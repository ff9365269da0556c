/*
 * Finds skills under a skills directory and reads their files without letting a relative path or a
 * link lead out of the skill's folder. A read by slug resolves the folder, joins the relative path
 * after a check of its text, resolves links with canonicalize_within_skill_dir, and then loads the
 * bytes with read_file_bytes, which caps the size. The slug-based lookups report an absent skill
 * as an empty optional and keep errors for bad paths and failed reads. Nothing is cached, so each
 * call sees the disk as it is.
 */
#include "skills/skill_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

bool listing_is_directory(fs::path const& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool listing_holds_skill_md(fs::path const& folder) { return path_exists(folder / kSkillFileName); }

// Compares component by component, because a text prefix would accept "/s/pdf-old" as lying in
// "/s/pdf". The root itself counts as inside. Both paths must already be canonical, since ".." and
// links are not resolved here.
bool listing_lies_within(fs::path const& root, fs::path const& inner) {
    auto root_part = root.begin();
    auto inner_part = inner.begin();
    for (; root_part != root.end(); ++root_part, ++inner_part) {
        if (inner_part == inner.end() || *root_part != *inner_part) return false;
    }
    return true;
}

// The folder's sub-directories (links to directories included), unreadable entries skipped.
Result<std::vector<fs::path>> listing_directories_in(fs::path const& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return fail(ErrorKind::Io, error.message());
    std::vector<fs::path> found;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        // An error midway ends the walk and the folders found so far are returned; only a folder
        // that cannot be opened is an error.
        if (error) break;
        if (listing_is_directory(it->path())) found.push_back(it->path());
    }
    return found;
}

// The path text is checked before the disk is asked, so a refused path is an error even when no
// such file exists. Existence comes before canonicalizing because fs::canonical fails on a missing
// path, which would turn "not there" into an error.
Result<std::optional<fs::path>> listing_existing_file(std::string const& skills_dir, std::string const& slug,
                                                      std::string const& relative_path) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    if (!folder) return std::optional<fs::path>();
    auto const candidate = TRY(resolve_relative_skill_path(*folder, relative_path));
    if (!path_exists(candidate)) return std::optional<fs::path>();
    return std::optional<fs::path>(TRY(canonicalize_within_skill_dir(*folder, candidate)));
}

}  // namespace

// Looks at the text only and never touches the disk, so links are left to
// canonicalize_within_skill_dir. ".." is refused as a whole component: "a/../b" fails, while a
// name like "notes..md" passes.
Result<fs::path> resolve_relative_skill_path(fs::path const& skill_dir, std::string_view relative) {
    fs::path const path{std::string(relative)};
    bool const parent_step = std::any_of(path.begin(), path.end(), [](fs::path const& part) { return part == ".."; });
    if (path.is_absolute() || parent_step) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Invalid skill-relative path (must be relative, no ..): {}", relative));
    }
    return skill_dir / path;
}

// Both sides are resolved, so a skill folder that is itself reached through a link still matches
// its own files. The candidate must exist. Callers should open the returned path, as that is the
// one that was checked.
Result<fs::path> canonicalize_within_skill_dir(fs::path const& skill_dir, fs::path const& candidate) {
    std::error_code error;
    auto const root = fs::canonical(skill_dir, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to resolve skill directory: {}", error.message()));
    auto resolved = fs::canonical(candidate, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to resolve skill-relative path: {}", error.message()));
    if (!listing_lies_within(root, resolved)) return fail(ErrorKind::InvalidInput, std::string(kEscapesSkillDir));
    return resolved;
}

// False also covers a candidate or skill folder that does not exist or cannot be resolved.
bool is_within_skill_dir(fs::path const& skill_dir, fs::path const& candidate) {
    return canonicalize_within_skill_dir(skill_dir, candidate).has_value();
}

Result<std::string> read_file_bytes(fs::path const& file) {
    auto const system_text = [](int code) { return std::error_code(code, std::generic_category()).message(); };
    // Non-blocking, so a FIFO or a device someone left in a skill folder cannot hold the caller at
    // the open; the flag changes nothing for a regular file's reads.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(ErrorKind::Io, system_text(errno));
    struct stat info{};
    // Asks the open descriptor and not the path, so type and size belong to the very file that is
    // read below, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return fail(ErrorKind::Io, system_text(errno));
    // Opening a directory read-only succeeds, so it has to be caught here.
    if (S_ISDIR(info.st_mode)) return fail(ErrorKind::Io, "Is a directory (os error 21)");
    if (!S_ISREG(info.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
    auto const too_large = [] {
        return fail(ErrorKind::InvalidInput, fmt::format("file is larger than {} bytes", kMaxSkillFileBytes));
    };
    // Refuses a large file before any memory is reserved for it. The limit is inclusive: a file of
    // exactly kMaxSkillFileBytes is read.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxSkillFileBytes) return too_large();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> buffer{};
    for (;;) {
        auto const got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, system_text(errno));
        }
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (bytes.size() > kMaxSkillFileBytes) return too_large();
    }
    return bytes;
}

// Every failure comes back as an Io error, including a SKILL.md that links out of the folder, so
// callers cannot tell the causes apart by kind.
Result<std::string> read_skill_md(fs::path const& skill_dir) {
    auto const file = skill_dir / kSkillFileName;
    auto inside = canonicalize_within_skill_dir(skill_dir, file);
    if (!inside) return fail(ErrorKind::Io, fmt::format("Failed to read SKILL.md: {}", inside.error().message));
    auto text = read_file_bytes(*inside);
    if (!text) return fail(ErrorKind::Io, fmt::format("Failed to read SKILL.md: {}", text.error().message));
    if (!unicode::is_valid_utf8(*text))
        return fail(ErrorKind::Io, "Failed to read SKILL.md: stream did not contain valid UTF-8");
    return std::move(*text);
}

// Looks at most two levels deep. With "web/SKILL.md" and "docs/pdf/SKILL.md" the result is
// "docs-pdf" and "web". A folder that holds its own SKILL.md is not searched for nested skills.
Result<std::vector<std::string>> list_skill_dirs(std::string const& skills_dir) {
    fs::path const root(skills_dir);
    if (!path_exists(root)) return std::vector<std::string>();
    auto top = listing_directories_in(root);
    if (!top) return fail(ErrorKind::Io, fmt::format("Failed to read skills directory: {}", top.error().message));
    std::vector<std::string> names;
    for (auto const& folder : *top) {
        auto const name = path_text(folder.filename());
        // Also hides the staging and backup folders of an install, whose names start with a dot.
        if (name.starts_with(".")) continue;
        if (listing_holds_skill_md(folder)) {
            names.push_back(name);
            continue;
        }
        auto nested = listing_directories_in(folder);
        // An unreadable subfolder is passed over, so it cannot hide the other skills; an
        // unreadable root is an error.
        if (!nested) continue;
        for (auto const& inner : *nested) {
            if (listing_holds_skill_md(inner)) names.push_back(name + "-" + path_text(inner.filename()));
        }
    }
    std::sort(names.begin(), names.end());
    // A top-level "docs-pdf" and a nested "docs/pdf" give the same name, which is listed once.
    // unique drops only neighbouring duplicates, hence the sort before it.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Empty means that no folder was found for the slug; a folder whose SKILL.md is missing or
// unreadable is an error.
Result<std::optional<std::string>> read_skill_content(std::string const& skills_dir, std::string const& slug) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    if (!folder) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_skill_md(*folder)));
}

std::optional<std::string> resolve_skill_path(std::string const& skills_dir, std::string const& slug) {
    auto file = resolve_skill_file_path(skills_dir, slug);
    if (!file) return std::nullopt;
    return path_text(*file);
}

// For text only: bytes that are not valid UTF-8 are refused rather than altered.
// read_skill_file_b64 takes the same path without that check and so serves binary files.
Result<std::optional<std::string>> read_skill_file(std::string const& skills_dir, std::string const& slug,
                                                   std::string const& relative_path) {
    auto file = TRY(listing_existing_file(skills_dir, slug, relative_path));
    if (!file) return std::optional<std::string>();
    auto bytes = read_file_bytes(*file);
    if (!bytes) return fail(ErrorKind::Io, fmt::format("Failed to read {}: {}", relative_path, bytes.error().message));
    if (!unicode::is_valid_utf8(*bytes)) {
        return fail(ErrorKind::Io, fmt::format("Failed to read {}: stream did not contain valid UTF-8", relative_path));
    }
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_skill_file_b64(std::string const& skills_dir, std::string const& slug,
                                                       std::string const& relative_path) {
    auto file = TRY(listing_existing_file(skills_dir, slug, relative_path));
    if (!file) return std::optional<std::string>();
    auto bytes = read_file_bytes(*file);
    if (!bytes) return fail(ErrorKind::Io, fmt::format("Failed to read {}: {}", relative_path, bytes.error().message));
    return std::optional<std::string>(base64_encode(*bytes));
}

}  // namespace tavro::skills
