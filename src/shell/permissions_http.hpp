#pragma once
// The page's own HTTP client: a request leaves only when the allow-list of its grants admits the
// URL. The backend's requests and the page's direct network access are not bound by it.
// Callable from any thread; resumes on the awaiting coroutine's executor.
#include <boost/asio/awaitable.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "shell/permissions.hpp"

namespace tavro::shell {

// Fails with "url not allowed on the configured scope: {url}" (nothing is sent) when `scopes`
// does not admit the request's URL; otherwise the client's answer, any status.
boost::asio::awaitable<Result<http::Response>> page_fetch(http::HttpClient& client, ScopeView const& scopes,
                                                          http::Request request);

}  // namespace tavro::shell
