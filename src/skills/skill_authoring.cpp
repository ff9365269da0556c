/*
 * Creates, renames and removes skill folders under a skills directory. A blank skill is built from
 * the scaffold texts straight in its final folder, while a generated bundle is written to a
 * staging folder and renamed into place. Names are checked before they are joined to the
 * directory, and creating refuses a folder that already exists. Rename reads the sync state of
 * both folders when the target is taken, to decide whether the source may go. File system failures
 * come back as errors with a message, and the creating and renaming calls return the path of the
 * skill's SKILL.md.
 */
#include "skills/skill_authoring.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_listing.hpp"
#include "skills/skill_paths.hpp"
#include "skills/skill_sync_state.hpp"

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

Result<void> scaffold_write_whole(fs::path const& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(ErrorKind::Io, std::error_code(errno, std::generic_category()).message());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers, so a full disk may show only when close flushes. The second check
    // therefore comes after close, not after write.
    out.close();
    if (!out) return fail(ErrorKind::Io, std::error_code(errno, std::generic_category()).message());
    return {};
}

// The label stands in for the path in the message, so the user reads "Failed to write SKILL.md:
// ..." with the system's reason after it.
Result<void> scaffold_write_file(fs::path const& file, std::string_view bytes, std::string_view label) {
    if (auto written = scaffold_write_whole(file, bytes); !written)
        return fail(ErrorKind::Io, fmt::format("Failed to write {}: {}", label, written.error().message));
    return {};
}

// A missing description and one of nothing but white space both give nullopt, so scaffold_skill_md
// has a single case for its placeholder texts.
std::optional<std::string> scaffold_description(std::optional<std::string> const& description) {
    if (!description) return std::nullopt;
    auto trimmed = unicode::trim(*description);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Result<void> refuse_unsafe_folder_name(std::string_view name) {
    if (is_unsafe_skill_name(name))
        return fail(ErrorKind::InvalidInput, fmt::format("Invalid skill folder name: {}", name));
    return {};
}

// Cleanup after a failed bundle. Its own error is dropped so that the caller can report the one
// that stopped the work.
void discard_creating_folder(fs::path const& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A state file that is missing, unreadable or does not parse gives nullopt. same_upstream_skill
// takes that as "not the same", so a damaged state file never lets a rename delete a folder.
std::optional<SkillSyncStateFile> authoring_sync_state(fs::path const& folder) {
    auto text = read_file_bytes(folder / kSyncStateFileName);
    if (!text) return std::nullopt;
    auto state = read_text<SkillSyncStateFile>(*text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

// Compares the folders themselves, not their spelling: on a file system that ignores case, "Notes"
// and "notes" are one folder. An error counts as different.
bool is_same_folder(fs::path const& first, fs::path const& second) {
    std::error_code error;
    return fs::equivalent(first, second, error) && !error;
}

}  // namespace

// The slug goes into the front matter's name and the display name into the heading. The
// description is used twice: on one line in the front matter, and with its line breaks kept under
// "Overview".
std::string scaffold_skill_md(std::string const& slug, std::string const& name,
                              std::optional<std::string> const& description) {
    auto const full = scaffold_description(description);
    std::string one_line = "TODO: describe what this skill does and when to use it";
    if (full) {
        auto joined = *full;
        // The front matter value has to stay on its line. "Reads logs\nand sums them" becomes
        // "Reads logs and sums them" there; a raw line break would start a new front matter line.
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        one_line = unicode::trim(joined);
    }
    auto const overview = full.value_or("Describe the skill's purpose and capabilities here.");
    return fmt::format(
        "---\nname: {}\ndescription: {}\n---\n\n# {}\n\n## Overview\n\n{}\n\n## Workflow\n\n1. Step one\n2. Step "
        "two\n3. Step three\n\n## Examples\n\nSee [examples/sample.md](examples/sample.md) for example output.\n\n## "
        "Scripts\n\n- [scripts/validate.sh](scripts/validate.sh) - validation script\n",
        slug, one_line, name, overview);
}

std::string scaffold_template_md(std::string const& name) {
    return fmt::format(
        "# {} - Template\n\nUse this template as a starting point. Fill in each section.\n\n## Input\n\nDescribe the "
        "input this skill expects.\n\n## Output\n\nDescribe the expected output format.\n",
        name);
}

std::string scaffold_sample_md(std::string const& name) {
    return fmt::format(
        "# {} - Example Output\n\nThis file shows an example of the expected output format.\n\n## Sample\n\nReplace "
        "this with a real example.\n",
        name);
}

std::string scaffold_validate_sh() {
    return "#!/usr/bin/env bash\n# Validation script for this skill.\nset -euo pipefail\necho \"Validation passed.\"\n";
}

bool same_upstream_skill(fs::path const& first, fs::path const& second) {
    auto const a = authoring_sync_state(first);
    auto const b = authoring_sync_state(second);
    // Both states must be there: two folders without a sync state are not a match, even if their
    // files are equal.
    return a && b && a->upstream_source == b->upstream_source && a->upstream_source_url == b->upstream_source_url;
}

Result<std::string> create_skill_folder(std::string const& skills_dir, std::string const& slug, std::string const& name,
                                        std::optional<std::string> const& description) {
    TRY(validate_skill_slug(slug));
    auto const folder = fs::path(skills_dir) / slug;
    // This check has to come before create_directories, which reports no error for a folder that
    // is already there; the writes below would then truncate the user's files.
    if (path_exists(folder))
        return fail(ErrorKind::AlreadyExists, fmt::format("Skill folder '{}' already exists", slug));
    std::error_code error;
    // Makes the missing parents too, so the skills directory and the skill's own folder come into
    // being here.
    fs::create_directories(folder / "examples", error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to create examples directory: {}", error.message()));
    fs::create_directories(folder / "scripts", error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to create scripts directory: {}", error.message()));
    TRY(scaffold_write_file(folder / kSkillFileName, scaffold_skill_md(slug, name, description), "SKILL.md"));
    TRY(scaffold_write_file(folder / "template.md", scaffold_template_md(name), "template.md"));
    TRY(scaffold_write_file(folder / "examples" / "sample.md", scaffold_sample_md(name), "sample.md"));
    auto const script = folder / "scripts" / "validate.sh";
    TRY(scaffold_write_file(script, scaffold_validate_sh(), "validate.sh"));
    ::chmod(script.c_str(), 0755);
    return path_text(folder / kSkillFileName);
}

Result<std::string> create_skill_bundle_folder(std::string const& skills_dir, std::string const& slug,
                                               std::string const& content,
                                               std::optional<std::string> const& extra_files) {
    TRY(validate_skill_slug(slug));
    fs::path const parent(skills_dir);
    auto const target = parent / slug;
    auto const exists_already = [&] {
        return fail(ErrorKind::AlreadyExists, fmt::format("Skill folder '{}' already exists", slug));
    };
    // An early answer that saves writing the bundle; the check that counts is repeated just before
    // the rename.
    if (path_exists(target)) return exists_already();
    // Read before the staging folder exists, so a failure here has nothing to clean up.
    auto files = TRY(read_extra_files(extra_files));
    // The staging path is asked for with the target's own parent, because a rename cannot move a
    // folder to another file system.
    auto const staging = TRY(unique_temp_path(parent, slug, "creating"));
    // Once staging has begun, each failure leaves through here, so that no half-written folder
    // stays beside the real skills. The error is taken by value because it is moved into the
    // result.
    auto const give_up = [&](Error error) -> Result<std::string> {
        discard_creating_folder(staging);
        return std::unexpected(std::move(error));
    };
    if (auto written = write_skill_tree(staging, content, files, std::nullopt); !written)
        return give_up(std::move(written).error());
    // Someone may have made the folder while the bundle was written; never write over it.
    if (path_exists(target)) return give_up(exists_already().error());
    std::error_code error;
    // The target's name first appears with this step, so a reader of the skills directory sees the
    // finished bundle or nothing.
    fs::rename(staging, target, error);
    if (error) {
        return give_up(
            Error{fmt::format("Failed to activate skill directory: {}", error.message()), ErrorKind::Io, {}});
    }
    return path_text(target / kSkillFileName);
}

Result<std::string> rename_skill_dir(std::string const& skills_dir, std::string const& old_dir_name,
                                     std::string const& new_dir_name) {
    // Both names are checked before they are joined to the parent: path's "/" operator drops the
    // left side when the right side is absolute.
    TRY(refuse_unsafe_folder_name(old_dir_name));
    TRY(refuse_unsafe_folder_name(new_dir_name));
    fs::path const parent(skills_dir);
    auto const source = parent / old_dir_name;
    auto const target = parent / new_dir_name;
    std::error_code error;
    // Follows links, so a link to a folder counts as a source. The error_code overload keeps a
    // failed lookup from throwing; it ends as NotFound.
    if (!fs::is_directory(source, error)) {
        return fail(ErrorKind::NotFound, fmt::format("Source directory does not exist: {}", path_text(source)));
    }
    // A free target takes the plain rename further down. A taken one has three outcomes: the same
    // folder returns at once, a copy of the same upstream skill costs the source its folder, and
    // anything else is refused with both folders untouched.
    if (path_exists(target)) {
        // One folder under two names: removing the "source" would remove the target too.
        if (is_same_folder(source, target)) return path_text(target / kSkillFileName);
        // Only a stale copy of the same upstream skill may go; anything else holds the user's work.
        if (!same_upstream_skill(source, target)) {
            return fail(ErrorKind::AlreadyExists,
                        fmt::format("Target {} exists and holds another skill; {} was left as it is", path_text(target),
                                    path_text(source)));
        }
        // The target's files win: nothing is copied over from the source before it goes.
        fs::remove_all(source, error);
        if (error) {
            return fail(ErrorKind::Io, fmt::format("Target {} exists but failed to remove stale source {}: {}",
                                                   path_text(target), path_text(source), error.message()));
        }
        return path_text(target / kSkillFileName);
    }
    fs::rename(source, target, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to rename skill directory: {}", error.message()));
    return path_text(target / kSkillFileName);
}

// Removing is repeatable: a slug that resolves to no folder, or a folder already gone, counts as
// success.
Result<void> remove_skill(std::string const& skills_dir, std::string const& slug) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    if (!folder) return {};
    std::error_code error;
    // Looks at the entry itself and not through a link, so a link whose target is gone is still
    // found and removed. A plain exists would call it missing.
    if (!fs::exists(fs::symlink_status(*folder, error))) return {};
    // remove_all takes a link itself, never what it points to.
    fs::remove_all(*folder, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to remove skill directory: {}", error.message()));
    return {};
}

}  // namespace tavro::skills
