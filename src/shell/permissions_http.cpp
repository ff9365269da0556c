#include "shell/permissions_http.hpp"

#include <utility>

namespace tavro::shell {

boost::asio::awaitable<Result<http::Response>> page_fetch(http::HttpClient& client, ScopeView const& scopes,
                                                          http::Request request) {
    if (!scopes.admits(request.url)) co_return fail(ErrorKind::Unauthorized, url_not_allowed_message(request.url));
    // A redirect could leave the allow-list behind, so the page sees it instead of following it.
    request.redirects = http::Redirects::DoNotFollow;
    auto answer = co_await client.send(std::move(request));
    co_return answer;
}

}  // namespace tavro::shell
