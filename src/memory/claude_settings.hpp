#pragma once
// Once per start: makes sure Claude Code's commands find the user's toolchain folder and the
// embedded node, by adding "env": {"PATH": ...} to ~/.claude/settings.json. An existing "env" is
// never overwritten (only logged as needing manual configuration); the file is backed up before
// any change and replaced whole, keeping its mode. Every outcome is one log line; nothing fails
// the start-up. ~/.claude is never created.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavro::memory {

// The user's toolchain home, a hidden folder directly under the home folder; its "bin" is the
// toolchain folder put on Claude Code's PATH.
inline constexpr std::string_view kToolchainHomeName = ".tavro-toolchain";
// A settings file larger than this is not read (and so not changed).
inline constexpr std::uintmax_t kClaudeSettingsReadLimit = 4U << 20;

// Two-space indented JSON, ": " after keys, members sorted, no final line break.
std::string render_settings(nlohmann::json const& value);

// `home`: the home folder (nullopt: none could be found). `node_bin`: the embedded node's folder.
void configure_claude_code_environment(std::optional<std::filesystem::path> const& home,
                                       std::optional<std::filesystem::path> const& node_bin);
// The same for the user's own home folder.
void configure_claude_code_environment(std::optional<std::filesystem::path> const& node_bin);

}  // namespace tavro::memory
