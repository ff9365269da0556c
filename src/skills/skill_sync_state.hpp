#pragma once
// ".tavro-sync.json": where an installed skill came from, which upstream revision and when, and the
// fingerprints of the files the sync manages. Every state is checked before it reaches the disk and
// written in one fixed form through a file replacement; reading hands back the text unchanged.
// Blocking (file system); the commands are direct ones.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::skills {

inline constexpr std::string_view kSyncStateFileName = ".tavro-sync.json";
// The owner of the upstream skills repository and the host serving its raw files.
inline constexpr std::string_view kUpstreamOrganization = "tavro-ai";
inline constexpr std::string_view kUpstreamRawHost = "raw.githubusercontent.com";

struct SkillSyncStateFile {
    std::uint8_t version = 0;
    std::string upstream_source;
    std::string upstream_source_url;
    std::optional<std::string> synced_revision;
    std::int64_t synced_at = 0;
    std::map<std::string, std::string> managed_files;
};

// The parts of an absolute URL the checks need, parsed as the WHATWG URL Standard does for them:
// surrounding spaces and controls dropped, tabs and line feeds removed, scheme and host lower-cased,
// "\" read as "/" and dot segments resolved in special schemes.
struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::string path;
};
Result<ParsedUrl> parse_url(std::string_view text);

// The checks in order; the first that fails is the answer.
Result<void> validate_sync_state_file(SkillSyncStateFile const& state);
// Two-space pretty JSON in the fixed member order, "syncedRevision" always present, one final line feed.
std::string sync_state_text(SkillSyncStateFile const& state);
// Reads, checks and writes the folder's ".tavro-sync.json".
Result<void> write_sync_state_file(std::filesystem::path const& folder, std::string_view state_json);

// The commands.
Result<void> write_skill_sync_state(std::string const& skills_dir, std::string const& slug,
                                    std::string const& state_json);
Result<std::optional<std::string>> read_skill_sync_state(std::string const& skills_dir, std::string const& slug);

}  // namespace tavro::skills

template <>
struct tavro::JsonRead<tavro::skills::SkillSyncStateFile> {
    static Result<tavro::skills::SkillSyncStateFile> read(nlohmann::json const& value, ReadContext& context);
};
