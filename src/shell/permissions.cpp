/*
 * Decides which commands a page may call and which URLs those calls may touch. A fixed table
 * becomes a catalogue of permissions, the shell's capability picks from it by reference, and
 * resolve_capability turns the picks into tables keyed by command. At run time `check` looks a
 * command up in those tables and returns the grants that fit the calling window; `scopes` then
 * turns the grants into a ScopeView, whose `admits` tests a URL. Grants and views are pointers
 * into the tables, and the tables' owner points at the catalogue, so neither may go away or change
 * while they are in use.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/service_urls.hpp"

namespace tavro::shell {

namespace {

// One row of the built-in table. `commands` are spelled as the page calls them, with underscores;
// `default_members` are permission names with hyphens, or full references such as
// "core:path:default" when the member belongs to another key. The views refer to string literals,
// so they stay valid for the whole run.
struct ManifestData {
    std::string_view key;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> default_members;
};

// Each command yields "allow-x" and "deny-x"; the few permissions off that rule are added below.
std::vector<ManifestData> const& manifest_data() {
    // A default member must match a name that build_catalogue generates or adds. A misspelt one
    // goes unnoticed until a reference reaches it, and then expansion fails with NotFound, which
    // for the shell's own capability means an abort in command_access.
    static std::vector<ManifestData> const data{
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
          "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
          "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
          "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"},
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
        {"core:event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"allow-new",
          "allow-append",
          "allow-prepend",
          "allow-insert",
          "allow-remove",
          "allow-remove-at",
          "allow-items",
          "allow-get",
          "allow-popup",
          "allow-create-default",
          "allow-set-as-app-menu",
          "allow-set-as-window-menu",
          "allow-text",
          "allow-set-text",
          "allow-is-enabled",
          "allow-set-enabled",
          "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp",
          "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked",
          "allow-set-checked",
          "allow-set-icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
          "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
          "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
          "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_fullscreen_on_monitor",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"allow-get-all-windows",    "allow-scale-factor",
          "allow-inner-position",     "allow-outer-position",
          "allow-inner-size",         "allow-outer-size",
          "allow-is-fullscreen",      "allow-is-minimized",
          "allow-is-maximized",       "allow-is-focused",
          "allow-is-decorated",       "allow-is-resizable",
          "allow-is-maximizable",     "allow-is-minimizable",
          "allow-is-closable",        "allow-is-visible",
          "allow-is-enabled",         "allow-title",
          "allow-current-monitor",    "allow-primary-monitor",
          "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position",    "allow-theme",
          "allow-is-always-on-top",   "allow-activity-name",
          "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
        {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
        {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
        {"http",
         {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
         {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body", "allow-fetch-cancel-body"}},
        {"log", {"log"}, {"allow-log"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
          "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
          "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
         {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
          "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending",
          "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
          "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
        {"opener",
         {"open_path", "open_url", "reveal_item_in_dir"},
         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
        {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"},
         {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete", "allow-clear",
          "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length", "allow-reload", "allow-save"}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    return data;
}

// Turns a command into the tail of its permission name: "fetch_read_body" gives "fetch-read-body",
// and so "allow-fetch-read-body". Only the name changes; the permission still lists the command
// with underscores, because that is the spelling `check` looks up.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// The identifier is copied out before the move because it is needed twice, as the map key and
// inside the stored permission.
void add_permission(PluginManifest& manifest, PluginPermission permission) {
    auto identifier = permission.identifier;
    manifest.permissions.emplace(std::move(identifier), std::move(permission));
}

// Every row gets a default set, even "core", which has no commands and exists only to gather the
// defaults of the other core keys. The set's members are stored as plain text here and are looked
// up only when a reference is expanded.
PermissionCatalogue build_catalogue() {
    PermissionCatalogue catalogue;
    for (auto const& data : manifest_data()) {
        PluginManifest manifest;
        PluginPermissionSet set{"default", "", {}};
        for (auto member : data.default_members)
            set.members.emplace_back(member);
        manifest.default_set = std::move(set);
        for (auto command : data.commands) {
            // The braces are identifier, allowed commands, denied commands and scope. For "http"
            // and "fetch" this gives "allow-fetch", which allows `fetch`, and the next line gives
            // "deny-fetch", which denies it.
            add_permission(manifest, {"allow-" + hyphenated(command), {std::string(command)}, {}, std::nullopt});
            add_permission(manifest, {"deny-" + hyphenated(command), {}, {std::string(command)}, std::nullopt});
        }
        if (data.key == "dialog") {
            // ask and confirm are message dialogs on the page side; the shell has one command for all three.
            for (std::string_view alias : {"ask", "confirm"}) {
                add_permission(manifest, {"allow-" + std::string(alias), {"message"}, {}, std::nullopt});
                // Since the alias stands for `message` itself, reaching "deny-ask" refuses the
                // message command as a whole, for "allow-message" and "allow-confirm" too.
                add_permission(manifest, {"deny-" + std::string(alias), {}, {"message"}, std::nullopt});
            }
        }
        if (data.key == "opener") {
            // This permission names no command, only URLs. That is what makes resolve_capability
            // file them as the opener's global scope, which applies to each of its commands, and
            // not as the scope of one grant.
            add_permission(manifest, {"allow-default-urls",
                                      {},
                                      {},
                                      std::vector<UrlScope>{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}});
        }
        catalogue.emplace(std::string(data.key), std::move(manifest));
    }
    return catalogue;
}

// Walks from a name down to single permissions and appends them to `out`. For "core:default" the
// member "core:window:default" leads to the key "core:window", whose member "allow-title" is a
// permission, reached at depth 2. Nothing is merged, so a permission reached twice is listed
// twice. After a failure `out` may hold part of the result and must be dropped.
Result<void> expand_into(PermissionCatalogue const& catalogue, std::string_view key, std::string_view identifier,
                         std::vector<ReachedPermission>& out, int depth) {
    // The catalogue nests one level; the bound only guards against a cycle in edited data.
    if (depth > 8)
        return fail(ErrorKind::Internal, fmt::format("permission set {}:{} nests too deep", key, identifier));
    auto const manifest = catalogue.find(key);
    if (manifest == catalogue.end()) return fail(ErrorKind::NotFound, fmt::format("unknown plug-in `{}`", key));
    PluginPermissionSet const* set = nullptr;
    // Sets are tried before permissions, so a set hides a permission of the same name. When a
    // manifest has no default set, "default" is looked up like any other name.
    if (identifier == "default" && manifest->second.default_set) {
        set = &*manifest->second.default_set;
    } else if (auto const named = manifest->second.sets.find(identifier); named != manifest->second.sets.end()) {
        set = &named->second;
    }
    if (set == nullptr) {
        auto const permission = manifest->second.permissions.find(identifier);
        if (permission == manifest->second.permissions.end()) {
            return fail(ErrorKind::NotFound, fmt::format("unknown permission `{}:{}`", key, identifier));
        }
        // The entry points into the catalogue, which must therefore outlive it. The key is taken
        // from the catalogue as well, because `key` may be a view into the caller's reference
        // text.
        out.push_back({manifest->first, &permission->second});
        return {};
    }
    for (auto const& member : set->members) {
        // A member without a colon belongs to the same manifest, as "allow-close" does in
        // "core:resources". One with a colon is split at the last, so "core:path:default" becomes
        // "core:path" and "default".
        auto const colon = member.rfind(':');
        if (colon == std::string::npos) {
            TRY(expand_into(catalogue, manifest->first, member, out, depth + 1));
        } else {
            TRY(expand_into(catalogue, std::string_view(member).substr(0, colon),
                            std::string_view(member).substr(colon + 1), out, depth + 1));
        }
    }
    return {};
}

// "core:window" → "window": the core facilities go by their facility name in command keys.
std::string_view command_prefix(std::string_view plugin_key) {
    if (plugin_key.starts_with("core:")) return plugin_key.substr(5);
    return plugin_key;
}

// Builds the text under which grants are stored, for example "plugin:window|set_title" from
// "core:window" and "set_title". It must equal the command string passed to `check`, and `scopes`
// takes it apart again to find the plug-in, so a change of format has to be made in both places.
std::string command_key(std::string_view plugin_key, std::string_view command) {
    return fmt::format("plugin:{}|{}", command_prefix(plugin_key), command);
}

// The shell's own plumbing, not a plug-in command: the bridge's round trip.
constexpr std::string_view kBridgeEcho = "plugin:bridge|echo";

}  // namespace

// Built on the first call and then unchanged, so pointers into it hold for the rest of the run;
// CommandAccess relies on this.
PermissionCatalogue const& permission_catalogue() {
    static PermissionCatalogue const catalogue = build_catalogue();
    return catalogue;
}

// Gives the single permissions behind a reference: one for "core:window:allow-destroy", and all
// those below it for a set. A reference without a colon fails as InvalidInput, an unknown plug-in
// or permission as NotFound. The results point into `catalogue`.
Result<std::vector<ReachedPermission>> expand_reference(PermissionCatalogue const& catalogue,
                                                        std::string_view reference) {
    // Identifiers never hold a colon while core keys do, so the last colon splits.
    auto const colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, fmt::format("permission reference `{}` names no plug-in", reference));
    }
    std::vector<ReachedPermission> out;
    TRY(expand_into(catalogue, reference.substr(0, colon), reference.substr(colon + 1), out, 0));
    return out;
}

std::vector<UrlScope> http_allow_list() {
    auto origin = [](std::string url) {
        auto const scheme_end = url.find("://");
        if (scheme_end != std::string::npos) {
            auto const path = url.find_first_of("/?#", scheme_end + 3);
            if (path != std::string::npos) url.resize(path);
        }
        return UrlScope{url + "/**"};
    };
    return {
        origin("https://tavro.ai"),
        origin(vendor_api_origin()),
        origin(hosted_mcp_origin()),
        origin("https://api.anthropic.com"),
        origin("https://api.openai.com"),
        origin("https://generativelanguage.googleapis.com"),
        origin("https://oauth2.googleapis.com"),
        origin("https://api.github.com"),
        origin("https://raw.githubusercontent.com"),
        origin(update_feed_url()),
    };
}

// The one capability of the shell. resolve_capability gives each grant the full window list, so a
// label added here receives every command reached below, not just some of them.
ShellCapability shell_capability() {
    ShellCapability capability;
    capability.windows = {"main", "capture-widget", "mcp-oauth"};
    // The deny list stays empty, so URLs are limited here only by what is allowed. An entry
    // without an allow list gives grants without a scope, unless the permission brings URLs of its
    // own.
    auto entry = [](std::string reference, std::vector<UrlScope> allow = {}) {
        return CapabilityEntry{std::move(reference), std::move(allow), {}};
    };
    // The opener entry comes before the http one, so the opener's scopes are 1 and 2.
    capability.permissions = {
        entry("core:default"),
        entry("core:window:default"),
        entry("core:window:allow-start-dragging"),
        entry("core:window:allow-set-always-on-top"),
        entry("core:window:allow-destroy"),
        entry("core:webview:allow-create-webview-window"),
        entry("core:webview:allow-clear-all-browsing-data"),
        entry("core:menu:default"),
        entry("core:tray:default"),
        entry("dialog:default"),
        entry("opener:default", {{"https://**"}}),
        entry("http:default", http_allow_list()),
        entry("notification:default"),
        entry("log:default"),
        entry("updater:default"),
        entry("process:default"),
        entry("process:allow-restart"),
    };
    return capability;
}

// Expands each entry in order and files its permissions in three ways: commands allowed, commands
// denied, and URL scopes, held per grant or per plug-in. The first reference that does not resolve
// fails the whole call, so no partly filled tables get out.
Result<ResolvedAccessTables> resolve_capability(PermissionCatalogue const& catalogue,
                                                ShellCapability const& capability) {
    ResolvedAccessTables tables;
    std::uint64_t scope_counter = 0;
    // Sorting has to come first, because std::unique removes only neighbouring duplicates. The
    // list is taken by value, which leaves the capability as it was.
    auto sorted = [](std::vector<std::string> patterns) {
        std::sort(patterns.begin(), patterns.end());
        patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
        return patterns;
    };
    auto const windows = sorted(capability.windows);
    auto const webviews = sorted(capability.webviews);
    for (auto const& entry : capability.permissions) {
        auto reached = TRY(expand_reference(catalogue, entry.reference));
        // The same permission can arrive through two entries: "process:default" and
        // "process:allow-restart" both reach `restart`, which then has two equal grants. That does
        // no harm, as `check` needs one match and returns them all.
        for (auto const& [plugin_key, permission] : reached) {
            GrantScope scope{entry.allow, entry.deny};
            if (permission->allowed_scope) {
                scope.allow.insert(scope.allow.end(), permission->allowed_scope->begin(),
                                   permission->allowed_scope->end());
            }
            if (permission->allowed_commands.empty() && permission->denied_commands.empty()) {
                auto& global = tables.global_scopes[std::string(plugin_key)];
                global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
                global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
                continue;
            }
            std::optional<std::uint64_t> scope_id;
            // Never shared, even between equal scopes: a grant owns its scope.
            if (!scope.allow.empty() || !scope.deny.empty()) {
                // Numbers start at 1 and follow the order of the entries. The two opener commands
                // take 1 and 2, then the five http commands take 3 to 7, each with its own copy of
                // the allow list.
                scope_id = ++scope_counter;
                tables.command_scopes.emplace(*scope_id, std::move(scope));
            }
            CommandGrant const grant{windows, webviews, scope_id};
            for (auto const& command : permission->allowed_commands) {
                tables.allowed_commands[command_key(plugin_key, command)].push_back(grant);
            }
            for (auto const& command : permission->denied_commands) {
                // With the shell's own capability this table stays empty, since none of its
                // references reaches a deny permission.
                tables.denied_commands[command_key(plugin_key, command)].push_back(grant);
            }
        }
    }
    return tables;
}

// The whole text must match, byte for byte and with case. A star stands for any run of characters,
// the empty run and slashes included, and "?" for exactly one; there is no escape, so a "?" in a
// URL pattern is a wildcard. For "a*bc" against "abxbc", the first try takes "b" and fails at "x";
// the star then grows until "bc" fits at the end.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point: linear enough for labels and URLs.
    std::size_t p = 0, t = 0;
    std::optional<std::size_t> star_p;
    std::size_t star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // A run of stars counts as one, so "**" and "*" mean the same here.
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            star_p = p;
            star_t = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star_p) {
            // On a mismatch the latest star takes one more character and matching resumes behind
            // it. Earlier stars need no second try, and as `star_t` only grows, the loop ends.
            p = *star_p;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// One allowed pattern must match and no denied one may, so an empty view admits nothing. The URL
// is compared as it is given; the caller must pass it in the canonical form, with a lower-case
// host and no default port.
bool ScopeView::admits(std::string_view url) const {
    auto matches = [&](UrlScope const* scope) { return glob_matches(scope->url, url); };
    return std::any_of(allow.begin(), allow.end(), matches) && std::none_of(deny.begin(), deny.end(), matches);
}

// Keeps a pointer to the catalogue, not a copy, so the catalogue must outlive this object.
CommandAccess::CommandAccess(PermissionCatalogue const& catalogue, ResolvedAccessTables tables)
    : m_catalogue(&catalogue), m_tables(std::move(tables)) {}

Result<CommandAccess> CommandAccess::create(PermissionCatalogue const& catalogue, ShellCapability const& capability) {
    auto tables = TRY(resolve_capability(catalogue, capability));
    return CommandAccess(catalogue, std::move(tables));
}

// Returns the grants that let this call through, or Unauthorized. An empty list is not a refusal:
// it means the command passes without needing a grant, and so brings no scope of its own. The
// pointers lead into this object's tables and are meant to be handed to `scopes` with the same
// command.
Result<std::vector<CommandGrant const*>> CommandAccess::check(std::string_view command, CallSite const& site) const {
    auto refused = [&] { return fail(ErrorKind::Unauthorized, fmt::format("Command {} not allowed by ACL", command)); };
    bool const application_command = !command.starts_with("plugin:");
    // Application commands are those without the "plugin:" prefix. If their check is not off, they
    // need a grant like the rest, and resolve_capability writes only keys that start with
    // "plugin:".
    if (application_command && site.origin == PageOrigin::Local &&
        m_tables.application_command_check == ApplicationCommandCheck::Off) {
        return std::vector<CommandGrant const*>{};
    }
    // The echo command has no entry in the catalogue, so the lookup below would refuse it; it has
    // to pass before that.
    if (command == kBridgeEcho && site.origin == PageOrigin::Local) return std::vector<CommandGrant const*>{};
    // Every grant is local, so a remote page matches none of them, deny rules included.
    if (site.origin == PageOrigin::Remote) return refused();
    // A single deny grant refuses the command in every window, whatever patterns it carries and
    // however many grants allow it. It must therefore be tested before the allowed ones.
    if (auto const denied = m_tables.denied_commands.find(command);
        denied != m_tables.denied_commands.end() && !denied->second.empty()) {
        return refused();
    }
    auto const allowed = m_tables.allowed_commands.find(command);
    if (allowed == m_tables.allowed_commands.end()) return refused();
    std::vector<CommandGrant const*> matching;
    auto matches_any = [](std::vector<std::string> const& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](std::string const& pattern) { return glob_matches(pattern, label); });
    };
    for (auto const& grant : allowed->second) {
        // Either label is enough: a webview with an unlisted label still passes when its window is
        // listed. An empty pattern list matches no label.
        if (matches_any(grant.webview_patterns, site.webview_label) ||
            matches_any(grant.window_patterns, site.window_label)) {
            matching.push_back(&grant);
        }
    }
    // A command granted only to other windows is refused with the same text as one that nobody was
    // granted.
    if (matching.empty()) return refused();
    return matching;
}

// Joins the URL lists of the given grants with those of the plug-in. Because `admits` lets a deny
// win over the joined list, a deny from one grant also limits the URLs allowed by another. For
// `plugin:http|fetch` in "main" the result is the ten patterns of grant scope 3, as http has no
// global scope.
ScopeView CommandAccess::scopes(std::string_view command, std::span<CommandGrant const* const> grants) const {
    ScopeView view;
    auto add = [&](GrantScope const& scope) {
        for (auto const& value : scope.allow)
            view.allow.push_back(&value);
        for (auto const& value : scope.deny)
            view.deny.push_back(&value);
    };
    for (auto const* grant : grants) {
        if (!grant->scope_id) continue;
        if (auto const found = m_tables.command_scopes.find(*grant->scope_id); found != m_tables.command_scopes.end()) {
            add(found->second);
        }
    }
    if (command.starts_with("plugin:")) {
        // Skips the 7 characters of "plugin:", so "plugin:opener|open_url" gives the key "opener".
        // Without a "|" the rest of the text is taken whole.
        auto const name = command.substr(7);
        auto const key = name.substr(0, name.find('|'));
        auto global = m_tables.global_scopes.find(key);
        if (global == m_tables.global_scopes.end()) {
            // Command keys drop the "core:" that global scopes are stored under, so a second
            // lookup puts it back: "window" is tried again as "core:window".
            global = m_tables.global_scopes.find(fmt::format("core:{}", key));
        }
        // Global URLs are added to those of the grants and do not replace them: `open_url` ends up
        // with the one pattern of its grant and the five global ones.
        if (global != m_tables.global_scopes.end()) add(global->second);
    }
    return view;
}

CommandAccess const& command_access() {
    // The capability is fixed data: failing to resolve it is a build fault, so it ends the process.
    static CommandAccess const access = [] {
        // The catalogue is finished before this object is, so at exit it is destroyed after it and
        // the stored pointer never outlives its target.
        auto made = CommandAccess::create(permission_catalogue(), shell_capability());
        if (!made) std::abort();
        return std::move(*made);
    }();
    return access;
}

// The page client's header promises this wording for a refused `fetch`, so a change here changes
// what the page receives.
std::string url_not_allowed_message(std::string_view url) {
    return fmt::format("url not allowed on the configured scope: {}", url);
}

// The " with ..." part appears only when a program is given; otherwise the text ends right after
// the URL.
std::string open_url_not_allowed_message(std::string_view url, std::optional<std::string_view> with) {
    return fmt::format("Not allowed to open url {}{}", url, with ? fmt::format(" with {}", *with) : std::string());
}

}  // namespace tavro::shell
