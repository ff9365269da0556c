#include "memory/claude_settings.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/logging.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

log::Logger& setup_log() {
    static auto& logger = log::get("memory");
    return logger;
}

Result<std::string> read_settings(fs::path const& path) {
    std::error_code error;
    auto const size = fs::file_size(path, error);
    if (error) return fail(ErrorKind::Io, error.message());
    if (size > kClaudeSettingsReadLimit) {
        return fail(ErrorKind::Io, fmt::format("the file is over {} bytes", kClaudeSettingsReadLimit));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::Io, "cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(ErrorKind::Io, "read error");
    return std::move(text).str();
}

// True when "env"."PATH" is a string naming `toolchain` as one of its entries.
bool path_has_toolchain(fs::path const& settings, std::string const& toolchain) {
    auto text = read_settings(settings);
    if (!text) return false;
    auto document = parse_strict(*text);
    if (!document || !document->root().is_object()) return false;
    auto const& root = document->root();
    auto env = root.find("env");
    if (env == root.end() || !env->is_object()) return false;
    auto path = env->find("PATH");
    if (path == env->end() || !path->is_string()) return false;
    std::string_view entries = path->get_ref<std::string const&>();
    while (true) {
        auto const colon = entries.find(':');
        if (entries.substr(0, colon) == toolchain) return true;
        if (colon == std::string_view::npos) return false;
        entries.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string render_settings(nlohmann::json const& value) { return write_json(value, JsonLayout::Pretty); }

void configure_claude_code_environment(std::optional<fs::path> const& home, std::optional<fs::path> const& node_bin) {
    if (!home) {
        setup_log().info("[Claude Setup] Could not determine home directory");
        return;
    }
    fs::path const toolchain = *home / kToolchainHomeName / "bin";
    std::error_code error;
    if (!fs::exists(toolchain, error)) {
        setup_log().info("[Claude Setup] Toolchain folder {} not installed, skipping",
                         unicode::to_valid_utf8(toolchain.string()));
        return;
    }
    fs::path const claude = *home / ".claude";
    if (!fs::exists(claude, error)) {
        setup_log().info("[Claude Setup] Claude Code not installed, skipping");
        return;
    }
    fs::path const settings = claude / "settings.json";
    std::string const toolchain_text = unicode::to_valid_utf8(toolchain.string());
    bool const exists = fs::exists(settings, error);
    if (exists && path_has_toolchain(settings, toolchain_text)) {
        setup_log().info("[Claude Setup] Toolchain folder already in Claude Code PATH");
        return;
    }
    std::string path_value;
    if (node_bin) path_value = unicode::to_valid_utf8(node_bin->string()) + ":";
    path_value += toolchain_text + ":/usr/local/bin:/usr/bin:/bin";
    nlohmann::json const env = {{"PATH", path_value}};

    if (!exists) {
        auto created = replace_file(settings, render_settings(nlohmann::json{{"env", env}}));
        if (created) {
            setup_log().info("[Claude Setup] Created Claude Code settings with the toolchain folder in PATH");
        } else {
            setup_log().info("[Claude Setup] Failed to create settings: {}", created.error().message);
        }
        return;
    }
    fs::path const backup = claude / "settings.json.backup";
    fs::copy_file(settings, backup, fs::copy_options::overwrite_existing, error);
    if (error) {
        setup_log().info("[Claude Setup] Failed to backup settings: {}", error.message());
        return;
    }
    auto text = read_settings(settings);
    if (!text) {
        setup_log().info("[Claude Setup] Failed to read settings: {}", text.error().message);
        return;
    }
    auto document = parse_strict(*text);
    if (!document || !document->root().is_object()) {
        setup_log().info("[Claude Setup] Settings file is not valid JSON, manual config needed");
        return;
    }
    nlohmann::json object = document->root();
    if (object.contains("env")) {
        setup_log().info("[Claude Setup] Settings already has env section, manual config needed");
        return;
    }
    object["env"] = env;
    // A linked settings file (a dotfiles folder) is replaced where it lives, keeping the link.
    fs::path target = fs::canonical(settings, error);
    if (error) target = settings;
    struct stat info{};
    unsigned const permissions = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777U) : 0644U;
    auto updated = replace_file_with_permissions(target, render_settings(object), permissions);
    if (updated) {
        setup_log().info("[Claude Setup] Updated Claude Code settings with the toolchain folder in PATH");
    } else {
        setup_log().info("[Claude Setup] Failed to update settings: {}", updated.error().message);
    }
}

void configure_claude_code_environment(std::optional<fs::path> const& node_bin) {
    configure_claude_code_environment(user_home_dir(), node_bin);
}

}  // namespace tavro::memory
