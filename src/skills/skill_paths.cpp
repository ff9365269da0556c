/*
 * Works out where skills live from the environment and the home folder, maps a slug to its folder
 * by probing the disk, and handles a project's config file and skills link. The user-level getters
 * choose a path, create the folder when it is absent and return it as text. The project config
 * commands go through project_tavro_dir, which normalizes the root and checks that it is a
 * directory, while the skills folder and link commands use the root as given. No state is kept
 * between calls, so a changed environment or disk shows up in the next one.
 */
#include "skills/skill_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "skills/skill_listing.hpp"

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

// An override counts only when set, not empty and absolute.
std::optional<fs::path> skill_path_override(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    // A relative value is dropped, not joined to the working folder, so the caller moves on to its
    // next source: XDG_CONFIG_HOME=conf ends up at the home folder's .config.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

bool is_skill_dir(fs::path const& path) {
    std::error_code error;
    // With the error_code overload a missing or unreadable path answers false instead of throwing.
    // Links are followed, so a link to a directory counts as one.
    return fs::is_directory(path, error);
}

// `failure` is a format string with one {} for the system's message. fmt::runtime turns off the
// compile-time check, so a new caller must pass a text with exactly that placeholder.
Result<std::string> ensure_skill_directory(fs::path const& path, std::string_view failure) {
    if (!path_exists(path)) {
        std::error_code error;
        fs::create_directories(path, error);
        if (error) return fail(ErrorKind::Io, fmt::format(fmt::runtime(failure), error.message()));
    }
    return path_text(path);
}

// Covers the C0 controls, DEL and the C1 range U+0080 to U+009F, which a plain ASCII test would
// miss.
bool is_slug_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string path_text(fs::path const& path) { return unicode::to_valid_utf8(path.native()); }

bool path_exists(fs::path const& path) {
    std::error_code error;
    // A failed check, such as a parent folder that may not be searched, also reads as "does not
    // exist".
    return fs::exists(path, error);
}

Result<void> validate_skill_slug(std::string_view slug) {
    auto refuse = [&] { return fail(ErrorKind::InvalidInput, fmt::format("Invalid skill slug: {}", slug)); };
    if (slug.empty() || slug == "." || slug == "..") return refuse();
    // Must come before the loop, so that next_scalar decodes only well-formed text.
    if (!unicode::is_valid_utf8(slug)) return refuse();
    std::size_t offset = 0;
    while (offset < slug.size()) {
        // next_scalar moves `offset` past the character it returns; this is the loop's only step
        // forward.
        char32_t const c = unicode::next_scalar(slug, offset);
        if (unicode::is_white_space(c) || is_slug_control(c) || c == U'/' || c == U'\\') return refuse();
    }
    return {};
}

bool is_unsafe_skill_name(std::string_view name) {
    // Looser than validate_skill_slug: white space and control characters other than NUL pass. The
    // set's length, 3, is given explicitly because the NUL would otherwise end the literal after
    // the backslash.
    return name.empty() || name == "." || name == ".." ||
           name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// The first hit wins, so a top-level skill hides a grouped one. For "a-b-c" the probes are
// a-b-c/SKILL.md, a/b-c/SKILL.md and then a-b/c/SKILL.md. Only one group level is tried.
std::optional<fs::path> resolve_skill_file_path(fs::path const& skills_dir, std::string_view slug) {
    if (is_unsafe_skill_name(slug)) return std::nullopt;
    auto top = skills_dir / fs::path(std::string(slug)) / kSkillFileName;
    if (path_exists(top)) return top;
    for (std::size_t at = slug.find('-'); at != std::string_view::npos; at = slug.find('-', at + 1)) {
        // A hyphen at either end would leave an empty group or name, as in "-x" or "x-"; the
        // search goes on with the next hyphen.
        if (at == 0 || at + 1 >= slug.size()) continue;
        // "..-x" must not step out of the skills directory through its group part.
        if (is_unsafe_skill_name(slug.substr(0, at)) || is_unsafe_skill_name(slug.substr(at + 1))) continue;
        auto nested = skills_dir / fs::path(std::string(slug.substr(0, at))) /
                      fs::path(std::string(slug.substr(at + 1))) / kSkillFileName;
        if (path_exists(nested)) return nested;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_skill_dir_path(fs::path const& skills_dir, std::string_view slug) {
    auto file = resolve_skill_file_path(skills_dir, slug);
    if (!file) return std::nullopt;
    // The parent of the found file is the skill folder itself, for a grouped skill
    // skills_dir/group/name.
    return file->parent_path();
}

Result<fs::path> home_dir() {
    // An empty HOME counts as unset and falls through to the password database entry of the real
    // user id.
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    if (passwd const* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0')
        return fs::path(entry->pw_dir);
    return fail(ErrorKind::NotFound, "Could not determine home directory");
}

Result<fs::path> tavro_skills_dir_path() {
    auto config_home = skill_path_override("TAVRO_VALIDATION_CONFIG_HOME");
    if (!config_home) config_home = skill_path_override("XDG_CONFIG_HOME");
    // The home folder is looked up only when neither override applies, so a missing home is no
    // error while one of them is set.
    if (!config_home) config_home = TRY(home_dir()) / ".config";
    return *config_home / "tavro" / "skills";
}

Result<fs::path> claude_skills_dir_path() {
    if (auto claude_home = skill_path_override("TAVRO_VALIDATION_CLAUDE_HOME")) return *claude_home / "skills";
    return TRY(home_dir()) / ".claude" / "skills";
}

Result<fs::path> default_project_dir() {
    if (auto project = skill_path_override("TAVRO_VALIDATION_PROJECT_DIR")) return *project;
    auto const home = TRY(home_dir());
    // Only the presence of Documents decides; the Tavro folder is neither checked nor created
    // here. The answer therefore changes if Documents appears or disappears later.
    if (is_skill_dir(home / "Documents")) return home / "Documents" / "Tavro";
    return home / "Tavro";
}

std::optional<fs::path> normalize_project_root(std::string_view root) {
    auto const trimmed = unicode::trim(root);
    if (trimmed.empty()) return std::nullopt;
    fs::path path(trimmed);
    if (!path.is_absolute()) {
        std::error_code error;
        auto const current = fs::current_path(error);
        if (error) return std::nullopt;
        // A relative root depends on the process's working folder at the time of the call.
        path = current / path;
    }
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    // canonical fails on a path that does not exist. The absolute path then comes back with its
    // links and ".." parts unresolved, so a result does not prove that the folder is there.
    if (error) return path;
    return canonical;
}

Result<fs::path> project_tavro_dir(std::string_view root) {
    auto normalized = normalize_project_root(root);
    if (!normalized) return fail(ErrorKind::InvalidInput, "Invalid project root");
    // Needed because normalize_project_root also returns paths that do not exist. The .tavro
    // folder itself is only named here; write_project_config creates it.
    if (!is_skill_dir(*normalized)) return fail(ErrorKind::InvalidInput, "Project root is not a directory");
    return *normalized / ".tavro";
}

Result<std::string> get_tavro_skills_dir() {
    return ensure_skill_directory(TRY(tavro_skills_dir_path()), "Failed to create skills directory: {}");
}

Result<std::string> get_claude_skills_dir() {
    return ensure_skill_directory(TRY(claude_skills_dir_path()), "Failed to create skills directory: {}");
}

Result<std::string> get_default_project_dir() {
    return ensure_skill_directory(TRY(default_project_dir()), "Failed to create default project directory: {}");
}

Result<std::string> get_tavro_skill_authoring_dir() {
    // create_directories makes missing parents too, so this can create the default project folder
    // along with its skills folder.
    return ensure_skill_directory(TRY(default_project_dir()) / "skills",
                                  "Failed to create Tavro skills authoring directory: {}");
}

// Nothing is created here: a project without a skills folder gives an empty answer, not an error.
std::optional<std::string> get_project_skills_dir(std::optional<std::string> const& project_root) {
    if (!project_root) return std::nullopt;
    fs::path const root(*project_root);
    if (!is_skill_dir(root) || !is_skill_dir(root / "skills")) return std::nullopt;
    return path_text(root / "skills");
}

Result<std::optional<std::string>> read_project_config(std::string const& project_root) {
    auto const file = TRY(project_tavro_dir(project_root)) / "config.json";
    // No config yet is a success with an empty value, which callers can tell apart from a failed
    // read.
    if (!path_exists(file)) return std::optional<std::string>();
    auto unreadable = [](std::string_view why) {
        return fail(ErrorKind::Io, fmt::format("Failed to read project config: {}", why));
    };
    // The project folder is the agents' to write: a FIFO or a huge file there is refused at once.
    auto text = read_file_bytes(file);
    if (!text) return unreadable(text.error().message);
    // read_file_bytes hands back raw bytes, so the encoding is checked here before they are passed
    // on as text.
    if (!unicode::is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*text));
}

Result<void> write_project_config(std::string const& project_root, std::string const& config) {
    // Parsing comes first, so invalid JSON is refused before any folder or file is touched.
    auto parsed = parse_strict(config);
    if (!parsed) return fail(ErrorKind::InvalidInput, fmt::format("Invalid config JSON: {}", parsed.error().message));
    auto const folder = TRY(project_tavro_dir(project_root));
    if (!path_exists(folder)) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return fail(ErrorKind::Io, fmt::format("Failed to create .tavro directory: {}", error.message()));
    }
    auto text = parsed->root().dump(2);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    if (auto written = replace_file(folder / "config.json", text); !written)
        return fail(ErrorKind::Io, fmt::format("Failed to write project config: {}", written.error().message));
    return {};
}

Result<void> clear_project_config(std::string const& project_root) {
    auto const file = TRY(project_tavro_dir(project_root)) / "config.json";
    // Clearing a config that is not there succeeds, so the command can be repeated.
    if (!path_exists(file)) return {};
    std::error_code error;
    fs::remove(file, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to clear project config: {}", error.message()));
    return {};
}

Result<void> create_skills_symlink(std::string const& project_root) {
    fs::path const root(project_root);
    if (!is_skill_dir(root)) return fail(ErrorKind::InvalidInput, "Project root is not a directory");
    auto const claude = root / ".claude";
    if (!path_exists(claude)) {
        std::error_code error;
        fs::create_directories(claude, error);
        if (error) return fail(ErrorKind::Io, fmt::format("Failed to create .claude directory: {}", error.message()));
    }
    if (!path_exists(root / "skills")) {
        return fail(ErrorKind::NotFound,
                    fmt::format("Could not find a skills directory. Expected {}/skills", project_root));
    }
    auto const link = claude / "skills";
    std::error_code error;
    // symlink_status looks at the link itself. path_exists would call a dangling link absent, and
    // create_symlink would then fail because the name is taken.
    auto const status = fs::symlink_status(link, error);
    if (!error && fs::exists(status)) {
        // A real file or folder of that name is left alone; only a link is replaced.
        if (!fs::is_symlink(status)) {
            return fail(ErrorKind::AlreadyExists,
                        ".claude/skills exists but is not a symlink. Please remove it manually.");
        }
        // Removes the link, not the folder it points to.
        fs::remove(link, error);
        if (error) return fail(ErrorKind::Io, fmt::format("Failed to remove existing symlink: {}", error.message()));
    }
    // A relative link target is resolved from the link's own folder, so "../skills" seen from
    // .claude is the project's skills folder. The link stays valid when the whole project is
    // moved.
    fs::create_symlink(fs::path("..") / "skills", link, error);
    if (error) return fail(ErrorKind::Io, fmt::format("Failed to create symlink: {}", error.message()));
    return {};
}

}  // namespace tavro::skills
