#pragma once
// Social sign-in (GitHub, Google, Microsoft): the page builds the vendor's authorize URL with
// PKCE and state; start_social_login checks it, asks the authorize endpoint where the browser
// must go, checks that answer and opens it. The result comes back later through the long-lived
// listener's "social-login-callback" event, which the page matches against its own state.
//
// The checks admit only the vendor's authorize endpoint for the desktop's public client, with
// S256 PKCE, a state and the exact loopback redirect of the running listener; a redirect through
// the vendor console must keep state, redirect URI, challenge and client.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/url_opener.hpp"

namespace tavro {
class AppHandle;
template <class T>
class State;
}  // namespace tavro

namespace tavro::oauth {

inline constexpr char const* kDesktopClientId = "tavro-desktop";

// "http://127.0.0.1:{port}/auth/callback".
std::string social_redirect_uri(std::uint16_t port);

// The decoded value of the first query pair named `name` (form decoding), or nullopt.
std::optional<std::string> query_param(ParsedUrl const& url, std::string_view name);

// The checks on the page's URL, in order; the first failure is the answer.
Result<ParsedUrl> validate_authorize_url(std::string_view authorize_url, std::string_view provider,
                                         std::string_view expected_redirect_uri, std::string_view console_host);

// The checks on the authorize endpoint's Location; answers the Location exactly as received.
Result<std::string> validate_provider_redirect(ParsedUrl const& authorize_url, std::string_view location,
                                               std::string_view console_host);

// "Social login URL missing {}", "Social login redirect missing {}", "Social login redirect {} mismatch".
Result<void> require_matching_query_param(ParsedUrl const& authorize_url, ParsedUrl const& redirect,
                                          std::string_view name);

// The command. Fails before any check while the callback listener is not running.
boost::asio::awaitable<Result<void>> start_social_login_command(AppHandle& app, State<UrlOpener> opener,
                                                                std::string provider, std::string auth_url);

}  // namespace tavro::oauth
