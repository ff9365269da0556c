/*
 * Follows a permission from the catalogue to the decision on a single call. expand_reference turns
 * a "key:identifier" text into the permissions it reaches, and the tables of command_access hold
 * what the capability grants once resolved. A call is then decided in two steps: check returns the
 * grants that match the command and call site, and scopes takes those grants to say which URLs are
 * admitted. The totals are pinned exactly, so a change to the catalogue or the capability has to
 * be matched here.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "core/service_urls.hpp"

namespace tavro::shell {
namespace {

TEST(PermissionCatalogue, HoldsEveryManifestPermissionAndDefaultSet) {
    auto const& catalogue = permission_catalogue();
    ASSERT_EQ(catalogue.size(), 20u);
    // Three tallies for three shapes of permission that exclude one another: one allowed command,
    // one denied command, or a scope with no command at all.
    std::size_t permissions = 0, allowing_one = 0, denying_one = 0, scope_only = 0;
    std::vector<std::size_t> default_sizes;
    for (auto const& [key, manifest] : catalogue) {
        // Fatal, because the following lines dereference default_set.
        ASSERT_TRUE(manifest.default_set) << key;
        EXPECT_EQ(manifest.default_set->identifier, "default");
        // With no named sets beside the default one, a reference such as "shell:all" has nothing
        // to resolve to.
        EXPECT_TRUE(manifest.sets.empty()) << key;
        // Counts members as written, before expansion, so a set named inside a set counts as one.
        default_sizes.push_back(manifest.default_set->members.size());
        for (auto const& [identifier, permission] : manifest.permissions) {
            ++permissions;
            // The map key and the identifier stored in the permission must agree.
            EXPECT_EQ(identifier, permission.identifier);
            auto const& allowed = permission.allowed_commands;
            auto const& denied = permission.denied_commands;
            if (allowed.size() == 1 && denied.empty() && identifier.starts_with("allow-")) ++allowing_one;
            if (denied.size() == 1 && allowed.empty() && identifier.starts_with("deny-")) ++denying_one;
            if (allowed.empty() && denied.empty() && permission.allowed_scope) ++scope_only;
        }
        // Every default member names something that exists.
        auto expanded = expand_reference(catalogue, key + ":default");
        // GoogleTest evaluates the streamed text only on failure, so error() is read only when
        // there is no value.
        EXPECT_TRUE(expanded) << key << ": " << expanded.error().message;
    }
    // 225 + 225 + 1 = 451, and the shapes exclude one another, so each permission has exactly one
    // of them. A permission with two commands, or with a name that lacks the expected prefix,
    // would break the sum.
    EXPECT_EQ(permissions, 451u);
    EXPECT_EQ(allowing_one, 225u);
    EXPECT_EQ(denying_one, 225u);
    EXPECT_EQ(scope_only, 1u);
    // The sizes follow the iteration order of the catalogue, so a new key shifts the figures after
    // it.
    EXPECT_EQ(default_sizes,
              (std::vector<std::size_t>{9, 8, 4, 5, 22, 8, 1, 12, 4, 28, 1, 3, 5, 1, 17, 3, 2, 1, 14, 4}));
}

// One reference and what it should reach. A non-empty error means the reference must be refused,
// and the three lists are then not looked at.
struct ExpansionCase {
    std::string_view label;
    std::string_view reference;
    std::vector<std::string> allowed;  // "key|command" of every reached allowed command, in order
    std::vector<std::string> denied;
    // The URL patterns of the reached scopes, in the order they are reached.
    std::vector<std::string> scope;
    // Empty when the reference should resolve.
    std::string_view error;
};

class ExpansionTest : public testing::TestWithParam<ExpansionCase> {};

TEST_P(ExpansionTest, ReachesExactlyWhatTheReferenceNames) {
    auto const& c = GetParam();
    auto reached = expand_reference(permission_catalogue(), c.reference);
    if (!c.error.empty()) {
        // Fatal, since error() may be read only when there is no value.
        ASSERT_FALSE(reached);
        EXPECT_EQ(reached.error().message, c.error);
        return;
    }
    ASSERT_TRUE(reached) << reached.error().message;
    std::vector<std::string> allowed, denied, scope;
    // Each reached permission comes with the catalogue key it was found under. The key is needed
    // to tell commands of the same name apart, as with "core:image|new" and "core:tray|new".
    for (auto const& [key, permission] : *reached) {
        for (auto const& command : permission->allowed_commands)
            allowed.push_back(std::string(key) + "|" + command);
        for (auto const& command : permission->denied_commands)
            denied.push_back(std::string(key) + "|" + command);
        // The scope is optional; a permission that just allows or denies a command may have none.
        if (permission->allowed_scope) {
            for (auto const& value : *permission->allowed_scope)
                scope.push_back(value.url);
        }
    }
    // "*core*" is a marker, not a command: it replaces a list of 92 entries by a check of the
    // total, the first entry and the keys. The sum has one term for each facility set, so a
    // changed set shows up as one changed term.
    if (!c.allowed.empty() && c.allowed.front() == "*core*") {
        // The "core" set is the nine facility sets, core:path first, and nothing of its own.
        EXPECT_EQ(allowed.size(), 8u + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 12);
        EXPECT_EQ(allowed.front(), "core:path|resolve_directory");
        // The bar matters: "core:path|resolve" does not start with "core|", so this finds just
        // commands held by the bare core key.
        EXPECT_TRUE(std::none_of(allowed.begin(), allowed.end(), [](auto const& a) { return a.starts_with("core|"); }));
        return;
    }
    // Vectors are compared whole, so a changed order, an extra command or a repeated one fails as
    // well.
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(denied, c.denied);
    EXPECT_EQ(scope, c.scope);
}

// A reference is split at its last colon: "core:window:deny-set-size-constraints" gives the key
// "core:window" and the identifier "deny-set-size-constraints", which denies set_size_constraints.
// An identifier need not spell its command, as allow-ask and deny-confirm both concern
// dialog|message. The two errors tell the halves apart: an unknown key is reported as a plug-in by
// the key alone, and an unknown identifier as a permission with the whole reference.
INSTANTIATE_TEST_SUITE_P(
    References, ExpansionTest,
    testing::Values(
        ExpansionCase{"opener_default",
                      "opener:default",
                      {"opener|open_url", "opener|reveal_item_in_dir"},
                      {},
                      {"mailto:*", "tel:*", "http://*", "https://*"},
                      ""},
        ExpansionCase{"dialog_ask_is_message", "dialog:allow-ask", {"dialog|message"}, {}, {}, ""},
        ExpansionCase{"dialog_deny_confirm_is_message", "dialog:deny-confirm", {}, {"dialog|message"}, {}, ""},
        ExpansionCase{"core_path_default_splits_at_last_colon",
                      "core:path:default",
                      {"core:path|resolve_directory", "core:path|resolve", "core:path|normalize", "core:path|join",
                       "core:path|dirname", "core:path|extname", "core:path|basename", "core:path|is_absolute"},
                      {},
                      {},
                      ""},
        ExpansionCase{"allow_new_of_image", "core:image:allow-new", {"core:image|new"}, {}, {}, ""},
        ExpansionCase{"allow_new_of_tray", "core:tray:allow-new", {"core:tray|new"}, {}, {}, ""},
        ExpansionCase{"underscores_become_hyphens",
                      "core:window:deny-set-size-constraints",
                      {},
                      {"core:window|set_size_constraints"},
                      {},
                      ""},
        ExpansionCase{"core_default_is_the_nine_facility_sets", "core:default", {"*core*"}, {}, {}, ""},
        ExpansionCase{"no_set_but_default", "shell:all", {}, {}, {}, "unknown permission `shell:all`"},
        ExpansionCase{
            "no_ask_command", "dialog:allow-ask-confirm", {}, {}, {}, "unknown permission `dialog:allow-ask-confirm`"},
        ExpansionCase{"unknown_plugin", "single-instance:default", {}, {}, {}, "unknown plug-in `single-instance`"}),
    [](auto const& info) { return std::string(info.param.label); });

// Pins the resolved tables as a whole: which commands have grants, for which windows, and which of
// them carry URL scopes.
TEST(ResolvedAccessTables, MatchTheCapability) {
    auto const& tables = command_access().tables();
    std::size_t grants = 0;
    std::map<std::string, std::size_t> keys_per_plugin;
    for (auto const& [key, list] : tables.allowed_commands) {
        grants += list.size();
        // "plugin:" is seven characters long. In "plugin:window|title" the bar stands at 13, so
        // six characters from position 7 give "window". The core facilities appear here without
        // their "core:" prefix.
        keys_per_plugin[key.substr(7, key.find('|') - 7)]++;
        for (auto const& grant : list) {
            // Each grant holds the same three window labels in this order, so a window added to
            // the capability changes them all.
            EXPECT_EQ(grant.window_patterns, (std::vector<std::string>{"capture-widget", "main", "mcp-oauth"}));
            EXPECT_TRUE(grant.webview_patterns.empty());
        }
    }
    // There are more grants than commands because a command may hold several: window|title has
    // two. The figures per plug-in below add up to the same 131.
    EXPECT_EQ(tables.allowed_commands.size(), 131u);
    EXPECT_EQ(grants, 194u);
    EXPECT_TRUE(tables.denied_commands.empty());
    EXPECT_EQ(keys_per_plugin, (std::map<std::string, std::size_t>{{"app", 8},
                                                                   {"dialog", 3},
                                                                   {"event", 4},
                                                                   {"http", 5},
                                                                   {"image", 5},
                                                                   {"log", 1},
                                                                   {"menu", 22},
                                                                   {"notification", 17},
                                                                   {"opener", 2},
                                                                   {"path", 8},
                                                                   {"process", 2},
                                                                   {"resources", 1},
                                                                   {"tray", 12},
                                                                   {"updater", 4},
                                                                   {"webview", 6},
                                                                   {"window", 31}}));

    std::map<std::string, std::uint64_t> scoped;
    for (auto const& [key, list] : tables.allowed_commands) {
        for (auto const& grant : list) {
            // One id is kept for each command; a later scoped grant of the same command would
            // overwrite an earlier one.
            if (grant.scope_id) scoped[key] = *grant.scope_id;
        }
    }
    // The ids are unique across plug-ins and run from 1 to 7, so a scope can be found by its id
    // alone.
    EXPECT_EQ(scoped, (std::map<std::string, std::uint64_t>{{"plugin:opener|open_url", 1},
                                                            {"plugin:opener|reveal_item_in_dir", 2},
                                                            {"plugin:http|fetch", 3},
                                                            {"plugin:http|fetch_cancel", 4},
                                                            {"plugin:http|fetch_send", 5},
                                                            {"plugin:http|fetch_read_body", 6},
                                                            {"plugin:http|fetch_cancel_body", 7}}));
    // Fatal, because begin and rbegin must not be dereferenced on an empty map. Seven entries
    // whose first id is 1 and last is 7 leave no gap, so each id found above has its scope.
    ASSERT_EQ(tables.command_scopes.size(), 7u);
    EXPECT_EQ(tables.command_scopes.begin()->first, 1u);
    EXPECT_EQ(tables.command_scopes.rbegin()->first, 7u);
    // Id 5 belongs to fetch_send, as the map above shows.
    EXPECT_EQ(tables.command_scopes.at(5).allow.size(), 10u);
    ASSERT_EQ(tables.global_scopes.size(), 1u);
    EXPECT_EQ(tables.global_scopes.at("opener").allow,
              (std::vector<UrlScope>{{"https://**"}, {"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}));
    // With this check off, an application command such as get_settings needs no grant when a local
    // page calls it; the access cases below rely on that.
    EXPECT_EQ(tables.application_command_check, ApplicationCommandCheck::Off);
}

// One call and its expected outcome. Zero grants alone does not mean refusal: get_settings is
// allowed with none, so refused is a field of its own.
struct AccessCase {
    std::string_view label;
    std::string_view command;
    std::string_view window;
    PageOrigin origin;
    std::size_t grants;  // matching grants when allowed
    bool refused;
};

class AccessCheckTest : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessCheckTest, GrantsOrRefusesTheCall) {
    auto const& c = GetParam();
    // The same label fills the first two fields of the call site.
    auto const checked = command_access().check(c.command, CallSite{c.window, c.window, c.origin});
    if (c.refused) {
        ASSERT_FALSE(checked);
        // The message quotes the full command text, plug-in prefix included.
        EXPECT_EQ(checked.error().message, "Command " + std::string(c.command) + " not allowed by ACL");
        return;
    }
    ASSERT_TRUE(checked) << checked.error().message;
    // Each matching grant is counted, so a command granted twice must report 2.
    EXPECT_EQ(checked->size(), c.grants);
}

// Labels are matched whole: "main2" is refused although "main" is listed. The page's origin counts
// as well, since window|title is granted twice to a local page and refused to a remote one. The
// bare facility key "plugin:core:window|title" is refused because commands are looked up without
// "core:".
INSTANTIATE_TEST_SUITE_P(
    Calls, AccessCheckTest,
    testing::Values(AccessCase{"window_title_twice_granted", "plugin:window|title", "main", PageOrigin::Local, 2,
                               false},
                    AccessCase{"start_dragging", "plugin:window|start_dragging", "main", PageOrigin::Local, 1, false},
                    AccessCase{"set_focus", "plugin:window|set_focus", "main", PageOrigin::Local, 0, true},
                    AccessCase{"destroy", "plugin:window|destroy", "main", PageOrigin::Local, 1, false},
                    AccessCase{"restart_twice", "plugin:process|restart", "main", PageOrigin::Local, 2, false},
                    AccessCase{"dialog_open", "plugin:dialog|open", "main", PageOrigin::Local, 1, false},
                    AccessCase{"listed_window", "plugin:dialog|open", "mcp-oauth", PageOrigin::Local, 1, false},
                    AccessCase{"unlisted_window", "plugin:dialog|open", "main2", PageOrigin::Local, 0, true},
                    AccessCase{"shell_open", "plugin:shell|open", "main", PageOrigin::Local, 0, true},
                    AccessCase{"open_path", "plugin:opener|open_path", "main", PageOrigin::Local, 0, true},
                    AccessCase{"store", "plugin:store|get", "main", PageOrigin::Local, 0, true},
                    AccessCase{"deep_link", "plugin:deep-link|get_current", "main", PageOrigin::Local, 0, true},
                    AccessCase{"bare_facility_key", "plugin:core:window|title", "main", PageOrigin::Local, 0, true},
                    AccessCase{"remote_shell_command", "plugin:window|title", "main", PageOrigin::Remote, 0, true},
                    AccessCase{"app_command_any_window", "get_settings", "other", PageOrigin::Local, 0, false},
                    AccessCase{"remote_app_command", "get_settings", "main", PageOrigin::Remote, 0, true}),
    [](auto const& info) { return std::string(info.param.label); });

struct UrlCase {
    std::string_view label;
    std::string_view command;
    std::string url;
    bool admitted;
};

// Runs both steps of a decision, first the grant and then the URL, as a local page in the main
// window.
class UrlScopeTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlScopeTest, AdmitsOnlyTheAllowList) {
    auto const& c = GetParam();
    auto const& access = command_access();
    auto const grants = access.check(c.command, CallSite{"main", "main", PageOrigin::Local});
    // Each command in the cases is granted, so a false result on the next line comes from the URL
    // scope and not from a missing grant.
    ASSERT_TRUE(grants) << grants.error().message;
    EXPECT_EQ(access.scopes(c.command, *grants).admits(c.url), c.admitted) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlScopeTest,
    testing::Values(UrlCase{"vendor_api", "plugin:http|fetch", vendor_api_origin() + "/v1/models?x=1", true},
                    UrlCase{"github_raw", "plugin:http|fetch_send", "https://raw.githubusercontent.com/a/b/main/c",
                            true},
                    UrlCase{"plain_http", "plugin:http|fetch", "http://api.github.com/repos", false},
                    UrlCase{"other_host", "plugin:http|fetch", "https://example.com/", false},
                    UrlCase{"suffix_host", "plugin:http|fetch", "https://evil-api.github.com/", false},
                    UrlCase{"prefix_host", "plugin:http|fetch", "https://api.github.com.evil.example/", false},
                    UrlCase{"mailto", "plugin:opener|open_url", "mailto:someone@example.com", true},
                    UrlCase{"tel", "plugin:opener|open_url", "tel:+4912345", true},
                    UrlCase{"http", "plugin:opener|open_url", "http://example.com/a", true},
                    UrlCase{"https", "plugin:opener|open_url", "https://example.com/a?b", true},
                    UrlCase{"javascript", "plugin:opener|open_url", "javascript:alert(1)", false},
                    UrlCase{"file", "plugin:opener|open_url", "file:///etc/passwd", false},
                    UrlCase{"smb", "plugin:opener|open_url", "smb://host/share", false}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(HttpAllowList, AdmitsTheLoopbackStandInOnlyWhenTheTestOriginIsSet) {
    std::string const url = "http://127.0.0.1:45678/v1/ping";
    // Yields false both when the command has no grant and when its scope refuses the URL.
    auto admits = [&] {
        // Access is built afresh on each call so that it sees the service origin set just before;
        // an object made earlier could still hold the previous allow list.
        auto access = CommandAccess::create(permission_catalogue(), shell_capability());
        EXPECT_TRUE(access);
        auto const grants = access->check("plugin:http|fetch", CallSite{"main", "main", PageOrigin::Local});
        return grants && access->scopes("plugin:http|fetch", *grants).admits(url);
    };
    // Starts from a known state, whatever origin was set before this test.
    set_service_origin_for_testing(std::nullopt);
    EXPECT_FALSE(admits());
    // Scheme, host and port are those of the URL under test.
    set_service_origin_for_testing("http://127.0.0.1:45678");
    EXPECT_TRUE(admits());
    // The setting outlives this test, so it is cleared again for those that follow in the same
    // process.
    set_service_origin_for_testing(std::nullopt);
}

TEST(RefusalMessages, NameTheUrlAndTheApplication) {
    EXPECT_EQ(url_not_allowed_message("https://x.example/"),
              "url not allowed on the configured scope: https://x.example/");
    // Without an application the message ends at the URL; with one, " with " and its name are
    // added.
    EXPECT_EQ(open_url_not_allowed_message("file:///a", std::nullopt), "Not allowed to open url file:///a");
    EXPECT_EQ(open_url_not_allowed_message("file:///a", "gedit"), "Not allowed to open url file:///a with gedit");
}

}  // namespace
}  // namespace tavro::shell
