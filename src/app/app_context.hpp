#pragma once
// The compiled-in application context: everything the shell must know before it opens a window
// (product facts, the window list, the page's security policy, the asset scope, the plug-in
// settings, the window icon), fixed at build time and built once at start-up on a thread of its own. Nothing of it
// is read from disk and nothing changes while the process runs; once built it is shared
// read-only. No GTK here.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {

namespace shell {
class FrontEndFiles;
}

// The stack of the thread that builds the context, whatever the platform's default.
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
// The process status when building the context fails (a fault in the built-in constants).
inline constexpr int kContextFailureStatus = 101;

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(SemanticVersion const&) const = default;
};
// "major.minor.patch[-pre][+build]" with numbers without leading zeros; nothing else parses.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageFacts {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One window of the list, under the keys the page also uses when it opens a window itself.
// Sizes are logical pixels.
struct WindowSettings {
    std::string label;
    bool create = false;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool drag_drop_enabled = true;
    bool devtools = false;
    bool hidden_title = false;
};

struct SecuritySettings {
    std::string content_security_policy;
    // The shell adds script hashes and nonces to the policy of every HTML page it serves.
    bool policy_additions = true;
    bool freeze_prototype = false;
    // Globs over absolute paths that the asset scheme may serve.
    std::vector<std::string> asset_scope_allow;
    std::vector<std::string> asset_scope_deny;
};

struct DeepLinkSettings {
    std::vector<std::string> desktop_schemes;
};
struct ShellPluginSettings {
    bool open = false;
    // What the shell plug-in's opener accepts when `open` is set.
    std::string open_pattern;
};
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};
struct PluginSettings {
    DeepLinkSettings deep_link;
    ShellPluginSettings shell;
    UpdaterSettings updater;
};
// The settings as the plug-ins read them: {"deep-link": {...}, "shell": {...}, "updater": {...}}.
nlohmann::json plugin_settings_json(PluginSettings const& settings);

struct ApplicationConfiguration {
    std::string product_name;
    std::string executable_name;
    std::string version;
    std::string identifier;
    std::string development_server;  // where a development build loads the page from
    std::string front_end_dist;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::vector<std::string> bundle_icons;
    PluginSettings plugins;
};

// A bitmap of width x height pixels, 4 bytes a pixel (red, green, blue, alpha), rows top to
// bottom without padding; static data, referenced.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<std::uint8_t const> rgba;
};
inline constexpr std::uint32_t kWindowIconSize = 512;

struct ApplicationContext {
    ApplicationConfiguration configuration;
    PackageFacts package;
    // Every window's icon, and the tray's: packaging/icon.png as the build decoded it.
    WindowIcon default_window_icon;
    shell::FrontEndFiles const* front_end = nullptr;  // static data, referenced
};

// The page's content security policy: one line, directives in their fixed order.
std::string content_security_policy();

// The context routine: fills the configuration, the package facts and the plug-in settings
// around the given front end. Fails only on a fault in the built-in constants.
// The "updater" setting's "pubkey": Base64 of packaging/update-signing.pub (152 characters). A test
// build takes TAVRO_TEST_UPDATE_PUBKEY in its place when set.
std::string update_signing_key();

Result<ApplicationContext> build_application_context(shell::FrontEndFiles const& front_end);

using ContextRoutine = std::function<Result<ApplicationContext>()>;

// Runs `routine` on its own thread with a stack of kContextThreadStackBytes and waits for it; the
// calling thread does nothing else meanwhile. An exception from the routine counts as a failure.
// Fails with "unable to create thread with 8MiB stack" when the thread cannot be made.
Result<ApplicationContext> build_on_context_thread(ContextRoutine routine);

// The start-up form: the context, or the end of the process. A failed routine writes one line
// to standard error and exits with kContextFailureStatus; a thread that cannot be made stops
// start-up with its message (status 1). No window exists yet at either point.
ApplicationContext build_context_or_exit(ContextRoutine routine);

}  // namespace tavro
