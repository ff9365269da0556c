#include "shell/gtk/plugins.hpp"

#include <nlohmann/json.hpp>

#include "shell/gtk/gio_url_opener.hpp"
#include "shell/permissions.hpp"

namespace tavro::shell {

namespace {

// Only what the opener's scopes admit reaches the user's applications: page content must not
// hand over file:, smb: or script URLs.
Result<std::string> opener_open_url(nlohmann::json const& args, std::span<CommandGrant const* const> grants) {
    auto const url = args.find("url");
    if (url == args.end() || !url->is_string())
        return fail(ErrorKind::InvalidInput, "invalid args `url` for command open_url");
    auto const text = url->get<std::string>();
    std::optional<std::string> with;
    if (auto const app = args.find("with"); app != args.end() && app->is_string()) with = app->get<std::string>();
    auto const scopes = command_access().scopes("plugin:opener|open_url", grants);
    if (!scopes.admits(text)) {
        return fail(ErrorKind::Unauthorized,
                    open_url_not_allowed_message(text, with ? std::optional<std::string_view>(*with) : std::nullopt));
    }
    // FIXME: a named application is not honoured yet; the desktop's default handler opens it.
    GioUrlOpener opener;
    TRY(opener.open_url(text));
    return std::string("null");
}

}  // namespace

std::optional<Result<std::string>> run_plugin_command(std::string_view name, nlohmann::json const& args,
                                                      std::span<CommandGrant const* const> grants) {
    if (name == "plugin:opener|open_url") return opener_open_url(args, grants);
    return std::nullopt;
}

}  // namespace tavro::shell
