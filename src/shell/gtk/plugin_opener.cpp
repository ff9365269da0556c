#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/gio_url_opener.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/opener.hpp"
#include "shell/permissions.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kReveal = "plugin:opener|reveal_item_in_dir";

// Only what the opener's scopes admit reaches the user's applications: page content must not
// hand over file:, smb: or script URLs, whichever application it names.
void open_url(PluginCall& call) {
    auto request = read_open_url_args(call.args);
    if (!request) return call.reply(fail(request.error()));
    auto const scopes = command_access().scopes(kOpenUrl, call.grants);
    if (!scopes.admits(request->url)) {
        auto const with = request->with ? std::optional<std::string_view>(*request->with) : std::nullopt;
        return call.reply(fail(ErrorKind::Unauthorized, open_url_not_allowed_message(request->url, with)));
    }
    if (request->with) {
        auto application = find_application(*request->with);
        if (!application) return call.reply(fail(application.error()));
        if (auto opened = application->launch_with(request->url); !opened) return call.reply(fail(opened.error()));
        return call.reply(std::string("null"));
    }
    GioUrlOpener opener;
    if (auto opened = opener.open_url(request->url); !opened) return call.reply(fail(opened.error()));
    call.reply(std::string("null"));
}

// The scopes hold URL patterns, so a path passes when its file URI (or the path itself) is
// admitted; the compiled-in scopes admit none, and the page's own file views reveal through
// the application's commands instead.
void reveal_item_in_dir(PluginCall& call) {
    auto paths = read_reveal_args(call.args);
    if (!paths) return call.reply(fail(paths.error()));
    auto const scopes = command_access().scopes(kReveal, call.grants);
    for (auto const& path : *paths) {
        auto const uri = file_uri(path);
        if (!scopes.admits(path) && !(uri && scopes.admits(*uri)))
            return call.reply(fail(ErrorKind::Unauthorized, fmt::format("Not allowed to reveal path {}", path)));
    }
    reveal_items(std::move(*paths), std::make_shared<GioUrlOpener>(),
                 [reply = std::move(call.reply)](Result<void> shown) {
                     if (!shown) return reply(fail(shown.error()));
                     reply(std::string("null"));
                 });
}

}  // namespace

void add_opener_commands(PluginTable& table) {
    table.emplace(kOpenUrl, &open_url);
    table.emplace(kReveal, &reveal_item_in_dir);
}

}  // namespace tavro::shell
