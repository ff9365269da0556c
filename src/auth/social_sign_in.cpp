#include "auth/social_sign_in.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "auth/oauth_callback_server.hpp"
#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"

namespace tavro::oauth {

namespace {

constexpr std::array<std::string_view, 3> kProviders = {"github", "google", "microsoft"};

Result<void> check(bool ok, std::string message) {
    if (ok) return {};
    return fail(ErrorKind::InvalidInput, std::move(message));
}

std::string console_host() {
    auto parsed = parse_absolute_url(console_origin());
    return parsed ? parsed->host : std::string();
}

}  // namespace

std::string social_redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/auth/callback", port); }

std::optional<std::string> query_param(ParsedUrl const& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    for (auto& [key, value] : form_decode_pairs(*url.query)) {
        if (key == name) return std::move(value);
    }
    return std::nullopt;
}

Result<ParsedUrl> validate_authorize_url(std::string_view authorize_url, std::string_view provider,
                                         std::string_view expected_redirect_uri, std::string_view console) {
    TRY(check(std::find(kProviders.begin(), kProviders.end(), provider) != kProviders.end(),
              "Unsupported social login provider"));
    auto parsed = parse_absolute_url(authorize_url);
    if (!parsed) {
        return fail(ErrorKind::InvalidInput, fmt::format("Invalid social login URL: {}", parsed.error().message));
    }
    auto const& url = *parsed;
    TRY(check(url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host)),
              "Social login URL must use HTTPS"));
    TRY(check(url.host != console, fmt::format("Social login must not route through {}", console)));
    TRY(check(url.path == "/oauth2/authorize", "Unexpected social login authorize path"));
    TRY(check(query_param(url, "client_id") == kDesktopClientId, "Unexpected social login client_id"));
    TRY(check(query_param(url, "response_type") == "code", "Unexpected social login response_type"));
    TRY(check(query_param(url, "redirect_uri") == expected_redirect_uri, "Unexpected social login redirect_uri"));
    TRY(check(query_param(url, "provider") == provider, "Social login provider mismatch"));
    TRY(check(query_param(url, "code_challenge_method") == "S256", "Social login must use S256 PKCE"));
    TRY(check(query_param(url, "code_challenge").has_value() && query_param(url, "state").has_value(),
              "Social login URL missing PKCE state"));
    return std::move(*parsed);
}

Result<void> require_matching_query_param(ParsedUrl const& authorize_url, ParsedUrl const& redirect,
                                          std::string_view name) {
    auto const expected = query_param(authorize_url, name);
    TRY(check(expected.has_value(), fmt::format("Social login URL missing {}", name)));
    auto const actual = query_param(redirect, name);
    TRY(check(actual.has_value(), fmt::format("Social login redirect missing {}", name)));
    return check(*expected == *actual, fmt::format("Social login redirect {} mismatch", name));
}

Result<std::string> validate_provider_redirect(ParsedUrl const& authorize_url, std::string_view location,
                                               std::string_view console) {
    auto parsed = parse_absolute_url(location);
    if (!parsed) {
        return fail(ErrorKind::InvalidInput, fmt::format("Invalid social login redirect: {}", parsed.error().message));
    }
    TRY(check(parsed->scheme == "https", "Unexpected social login redirect scheme"));
    if (parsed->host == console) {
        TRY(check(parsed->path == "/login/cli", fmt::format("Social login unexpectedly routed through {}", console)));
        for (std::string_view name : {"state", "redirect_uri", "code_challenge", "client_id"}) {
            TRY(require_matching_query_param(authorize_url, *parsed, name));
        }
    }
    return std::string(location);
}

boost::asio::awaitable<Result<void>> start_social_login_command(AppHandle& app, State<UrlOpener> opener,
                                                                std::string provider, std::string auth_url) {
    // The redirect must name a listener this process holds; without one the code would go to
    // whatever else has the port.
    auto port = active_callback_port();
    CO_TRY(std::move(port));
    auto const console = console_host();
    auto validated = validate_authorize_url(auth_url, provider, social_redirect_uri(*port), console);
    auto authorize = CO_TRY(std::move(validated));

    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) {
        co_return fail(ErrorKind::Internal, fmt::format("Failed to create HTTP client: {}", created.error().message));
    }
    auto client = std::move(*created);
    http::Request request;
    request.url = authorize.text;
    request.redirects = http::Redirects::DoNotFollow;
    request.timeout_ms = 30'000;
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
        co_return fail(sent.error().kind, fmt::format("Failed to start social login: {}", sent.error().message));
    }
    std::string to_open = authorize.text;
    if (sent->status >= 300 && sent->status <= 399) {
        auto location = sent->header("location");
        if (!location || !visible_ascii_or_tab(*location)) {
            co_return fail(ErrorKind::Http, "Social login redirect missing Location header");
        }
        auto checked = validate_provider_redirect(authorize, *location, console);
        to_open = CO_TRY(std::move(checked));
    }
    if (auto opened = open_url_safely(*opener, to_open); !opened) {
        co_return fail(ErrorKind::Unavailable, fmt::format("Failed to open browser: {}", opened.error().message));
    }
    co_return Result<void>{};
}

}  // namespace tavro::oauth
