#include <nlohmann/json.hpp>

#include "shell/gtk/gio_url_opener.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/permissions.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

// Only what the opener's scopes admit reaches the user's applications: page content must not
// hand over file:, smb: or script URLs.
void open_url(PluginCall& call) {
    auto const url = call.args.find("url");
    if (url == call.args.end() || !url->is_string()) return call.reply(fail(invalid_plugin_args("url", kOpenUrl)));
    auto const text = url->get<std::string>();
    std::optional<std::string> with;
    if (auto const app = call.args.find("with"); app != call.args.end() && app->is_string())
        with = app->get<std::string>();
    auto const scopes = command_access().scopes(kOpenUrl, call.grants);
    if (!scopes.admits(text)) {
        return call.reply(
            fail(ErrorKind::Unauthorized,
                 open_url_not_allowed_message(text, with ? std::optional<std::string_view>(*with) : std::nullopt)));
    }
    // FIXME: a named application is not honoured yet; the desktop's default handler opens it.
    GioUrlOpener opener;
    if (auto opened = opener.open_url(text); !opened) return call.reply(fail(opened.error()));
    call.reply(std::string("null"));
}

}  // namespace

void add_opener_commands(PluginTable& table) { table.emplace(kOpenUrl, &open_url); }

}  // namespace tavro::shell
