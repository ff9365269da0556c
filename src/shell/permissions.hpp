#pragma once
// What the page may call of the shell itself: the permission catalogue of the core facilities and
// plug-ins, the application's one capability, and the access tables resolved from the two. All of
// it is compiled-in data, resolved once at start and read-only afterwards, so any thread may read
// it without a lock. No GTK here.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::shell {

// A scope entry. Every entry the shell knows is a map {"url": pattern}, so it is kept as the pattern.
struct UrlScope {
    std::string url;
    bool operator==(UrlScope const&) const = default;
};

struct PluginPermission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<UrlScope>> allowed_scope;
};

struct PluginPermissionSet {
    std::string identifier;
    std::string description;
    // Permission or set identifiers in stored order; a member with a colon names another manifest.
    std::vector<std::string> members;
};

struct PluginManifest {
    std::optional<PluginPermissionSet> default_set;
    std::map<std::string, PluginPermission, std::less<>> permissions;
    std::map<std::string, PluginPermissionSet, std::less<>> sets;
};

// Plug-in key ("core:window", "dialog", ...) to its manifest, keys in byte order.
using PermissionCatalogue = std::map<std::string, PluginManifest, std::less<>>;

// Built on first use and kept for the life of the process.
PermissionCatalogue const& permission_catalogue();

// One permission reached by expanding a reference, with the manifest it belongs to.
struct ReachedPermission {
    std::string_view plugin_key;
    PluginPermission const* permission = nullptr;
};
// Expands "key:identifier" ("core:path:default", "opener:allow-open-url"): a set into its members in
// stored order, recursively. Fails with NotFound for an unknown key or identifier.
Result<std::vector<ReachedPermission>> expand_reference(PermissionCatalogue const& catalogue,
                                                        std::string_view reference);

struct CapabilityEntry {
    std::string reference;  // "key:identifier"
    std::vector<UrlScope> allow;
    std::vector<UrlScope> deny;
};

struct ShellCapability {
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over webview labels
    std::vector<CapabilityEntry> permissions;
};

// The page's HTTP client may reach only these ("https://host/**"), built from the service origins,
// so a test build whose services point at the loopback stand-in allows that host instead.
std::vector<UrlScope> http_allow_list();

// The application's single capability; every grant is for the application's own front end.
ShellCapability shell_capability();

// Every grant is for the local page: no capability grants a remote URL.
struct CommandGrant {
    std::vector<std::string> window_patterns;  // sorted, without duplicates
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

struct GrantScope {
    std::vector<UrlScope> allow;
    std::vector<UrlScope> deny;
};

enum class ApplicationCommandCheck { Off, On };

struct ResolvedAccessTables {
    // "plugin:<key>|<command>" to its grants in the order granted.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
    std::map<std::uint64_t, GrantScope> command_scopes;
    std::map<std::string, GrantScope, std::less<>> global_scopes;
    ApplicationCommandCheck application_command_check = ApplicationCommandCheck::Off;
};

// Fails only when the capability names something the catalogue lacks.
Result<ResolvedAccessTables> resolve_capability(PermissionCatalogue const& catalogue,
                                                ShellCapability const& capability);

// `*` stands for any run of characters (`**` too), `?` for one; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

enum class PageOrigin { Local, Remote };

struct CallSite {
    std::string_view window_label;
    std::string_view webview_label;
    PageOrigin origin = PageOrigin::Local;
};

// The allow and deny lists a scoped command reads: those of its grants, then its plug-in's global scope.
struct ScopeView {
    std::vector<UrlScope const*> allow;
    std::vector<UrlScope const*> deny;
    // Matched by some allow pattern and by no deny pattern.
    bool admits(std::string_view url) const;
};

// The shell's command-access authority: holds the catalogue and the resolved tables for the life
// of the process. Read-only after creation, so checks from any thread need no lock.
class CommandAccess {
public:
    static Result<CommandAccess> create(PermissionCatalogue const& catalogue, ShellCapability const& capability);

    // The matching grants of a call, or the error "Command {} not allowed by ACL". Application
    // commands (no "plugin:" prefix) pass from the local page with no grants.
    Result<std::vector<CommandGrant const*>> check(std::string_view command, CallSite const& site) const;

    ScopeView scopes(std::string_view command, std::span<CommandGrant const* const> grants) const;

    ResolvedAccessTables const& tables() const { return m_tables; }
    PermissionCatalogue const& catalogue() const { return *m_catalogue; }

private:
    CommandAccess(PermissionCatalogue const& catalogue, ResolvedAccessTables tables);
    PermissionCatalogue const* m_catalogue;
    ResolvedAccessTables m_tables;
};

// The process-wide authority over the compiled-in catalogue and capability, built on first use.
CommandAccess const& command_access();

// The HTTP client's and the opener's refusal texts.
std::string url_not_allowed_message(std::string_view url);
std::string open_url_not_allowed_message(std::string_view url, std::optional<std::string_view> with);

}  // namespace tavro::shell
