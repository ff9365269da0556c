#pragma once
// The bridge's side of a paid publisher tool call: a request to /publishers/{slug}/_mcp/tools/{tool}
// leaves the machine only after the gate has redeemed the single-use dispatch handle the page sent
// with it (x-tavro-auth-handle), bound to exactly that publisher, tool and arguments; a 2xx reply
// then hands the settlement headers to the gate, which books the call and retires the handle.
//
// Fail closed: a path that only looks like a tool call to a forgiving router (another letter case,
// a trailing "/", an empty segment, an encoded "/" or "_mcp", more segments, an undecodable name, a
// name that decodes to "." or "..")
// is refused as a dispatch without a handle, since it would otherwise go out unchecked. The
// four-segment tool listing /publishers/{slug}/_mcp/tools is no dispatch.
//
// Threading: the gate blocks on SQLite, so both steps are awaited on the blocking pool.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "gate/dispatch_handles.hpp"
#include "gateway/gateway_url.hpp"
#include "gateway/publisher_path.hpp"

namespace tavro {

class AppHandle;

namespace gateway_http {

inline constexpr std::string_view kAuthHandleHeader = "x-tavro-auth-handle";
inline constexpr std::string_view kBodyNotJson = "Dispatch refused: publisher tool body was not valid JSON.";

// The slug and tool of an exact publisher tool path, or nothing.
std::optional<PublisherTarget> publisher_dispatch_target(ParsedUrl const& url);

struct PublisherDispatch {
    std::string handle_id;  // as the page sent it
    gate::DispatchRedemption redemption;
};

// The handle the page sent: the value of the first x-tavro-auth-handle in any letter case, unchanged.
std::optional<std::string> dispatch_handle_of(std::map<std::string, std::string> const& headers);

// Nothing when the request is no publisher dispatch; else the handle redeemed for the call's
// conversation. Refusals: the gate's message ("Dispatch refused: no valid host authorization for
// this operation." for a missing, spent or mismatched handle and for a near-miss path, the other
// conversation's text for a handle granted elsewhere), or kBodyNotJson (no handle spent). A
// redemption spends a use even when nothing is sent afterwards.
// `url` must outlive the await; the texts are taken by value.
boost::asio::awaitable<Result<std::optional<PublisherDispatch>>> enforce_publisher_dispatch(
    AppHandle& app, ParsedUrl const& url, std::optional<std::string> body, std::optional<std::string> handle,
    std::optional<std::string> conversation_id);

// After a 2xx reply: the gate completes the dispatch from the reply's settlement headers. Never
// fails its caller; a refusal is logged at error level.
boost::asio::awaitable<void> complete_publisher_dispatch(AppHandle& app, std::optional<std::string> profile_id,
                                                         PublisherDispatch dispatch, HeaderMap response_headers);

}  // namespace gateway_http
}  // namespace tavro
