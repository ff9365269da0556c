#pragma once
// The page's own HTTP client: a request leaves only when the allow-list of its grants admits the
// URL, and so does every redirect hop, which this client follows itself so that a listed host
// cannot send the page's request anywhere else. The backend's own requests and the page's direct
// network access are not bound by it.
//
// The page holds numbered handles: one for a request from `fetch` until it is sent or cancelled,
// then one for its body until the body ends, fails or is dropped. A handle is freed when its
// request or body is done, so a late call with it fails as unknown. Each handle belongs to the
// page that made it (named by its window), and a page that goes away (a reload, a closed window)
// takes its handles with it.
//
// Threading: every member may be called from any thread. The handle tables sit behind one mutex
// that is never held across an await; each send and each body read runs as its own cancellable
// task on the executor given at creation, so a cancel from another call can stop it.
//
// The wire with the page's bridge module (frontend/src/bridge/http.ts), as JSON:
//   plugin:http|fetch            {clientConfig: {method?, url, headers?: [[name, value], ...],
//                                 data?: string | [byte, ...] | null, connectTimeout?: ms,
//                                 maxRedirections?: n}}                  -> request handle (number)
//   plugin:http|fetch_send       {rid: request}  -> {status, statusText, url (after redirects),
//                                                    headers: [[name, value], ...], rid: body}
//   plugin:http|fetch_read_body  {rid: body}     -> the next bytes as Base64 text, or null at the end
//   plugin:http|fetch_cancel     {rid: request}  -> null
//   plugin:http|fetch_cancel_body {rid: body}    -> null
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "shell/permissions.hpp"

namespace tavro::shell {

using PageHttpHandle = std::uint64_t;

// Browsers give up after 20 hops too.
inline constexpr std::uint32_t kDefaultMaxRedirections = 20;
// A body read hands the page at most this much; the rest waits for the next read.
inline constexpr std::size_t kMaxBodyChunkBytes = 512 * 1024;

struct PageFetchConfig {
    std::string method = "GET";
    std::string url;
    http::Headers headers;
    std::string body;
    std::optional<std::int64_t> connect_timeout_ms;
    // None: kDefaultMaxRedirections. Zero: a redirect answer reaches the page as it is.
    std::optional<std::uint32_t> max_redirections;
};

struct PageFetchResponse {
    int status = 0;
    std::string status_text;
    std::string url;  // the last hop's
    http::Headers headers;
    PageHttpHandle body = 0;
};

class PageHttpClient {
public:
    // Fails only when libcurl cannot start. Destroy it before the execution context behind `executor`.
    static Result<std::unique_ptr<PageHttpClient>> create(boost::asio::any_io_executor const& executor);
    ~PageHttpClient();
    PageHttpClient(PageHttpClient const&) = delete;
    PageHttpClient& operator=(PageHttpClient const&) = delete;

    // Keeps the request of `page` for a later send; nothing is sent yet. Fails with "url not
    // allowed on the configured scope: {url}" (Unauthorized) when `scopes` does not admit the URL.
    Result<PageHttpHandle> fetch(ScopeView const& scopes, PageFetchConfig config, std::string_view page);

    // Sends the request and follows redirects (301, 302, 303, 307, 308 with a Location) up to its
    // limit, each hop checked against `scopes` before anything goes to it. 303, and 301 or 302 after
    // a POST, go on as GET without a body; credentials stay behind when a hop changes origin. Fails
    // with the refusal text for a hop off the list, with "too many redirects" past the limit, with
    // the transport's error, or as Cancelled after `cancel`. The request handle is freed either way.
    // `scopes` must outlive the call.
    boost::asio::awaitable<Result<PageFetchResponse>> send(ScopeView scopes, PageHttpHandle request);

    // The next bytes of a body (never empty, at most kMaxBodyChunkBytes), or nullopt once it has
    // ended. The handle is freed at the end and on a failure. One read at a time per body (Busy).
    boost::asio::awaitable<Result<std::optional<std::string>>> read_body(PageHttpHandle body);

    // Drops a request not yet sent or stops one being sent; its send fails as Cancelled.
    Result<void> cancel(PageHttpHandle request);
    // Drops a body and closes its connection; a read in progress fails as Cancelled.
    Result<void> cancel_body(PageHttpHandle body);
    // Cancels and drops every request and body of `page`, as `cancel` and `cancel_body` do; the
    // page is gone. Gives how many handles went.
    std::size_t release_page(std::string_view page);

    // Requests and bodies still held.
    std::size_t handle_count_for_testing() const;
    // Whether a read of that body is waiting for bytes.
    bool body_read_in_progress_for_testing(PageHttpHandle body) const;

    struct PendingRequest;
    struct OpenBody;

private:
    PageHttpClient(boost::asio::any_io_executor executor, std::shared_ptr<http::HttpClient> client);

    boost::asio::any_io_executor m_executor;
    std::shared_ptr<http::HttpClient> m_client;  // shared with the tasks still running
    mutable std::mutex m_mutex;
    PageHttpHandle m_last_handle = 0;
    std::map<PageHttpHandle, std::shared_ptr<PendingRequest>> m_requests;
    std::map<PageHttpHandle, std::shared_ptr<OpenBody>> m_bodies;
};

// The page's arguments read into values, with the bridge's error text for what does not fit:
// "invalid args `{key}` for command {command}".
Result<PageFetchConfig> read_fetch_args(nlohmann::json const& args);
Result<PageHttpHandle> read_handle_args(nlohmann::json const& args, std::string_view command);

// The answers as the page reads them.
std::string fetch_response_json(PageFetchResponse const& response);
std::string body_chunk_json(std::optional<std::string> const& chunk);

}  // namespace tavro::shell
