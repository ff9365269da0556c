#pragma once
// The web-fetch tool's backend: one GET of an http(s) URL a model named, with the page as Markdown
// (other types as their text), cut at 1 MiB on a character boundary and wrapped in a
// <web_content ... source="untrusted"> element.
//
// The URL is a model's choice, so the fetch defends itself beyond the gate's approval: only public
// addresses are connected to (every redirect hop and reconnect, checked on the address actually
// connected), no proxy, at most 10 redirects and those to http or https only, a time-out of 1 ms
// to 120 s, no compressed answers, and at most 8 MiB read (the rest is dropped and the answer is
// marked truncated). A page cannot close the untrusted element early.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::web {

inline constexpr std::size_t kTextLimitBytes = 1'048'576;
inline constexpr std::size_t kReadLimitBytes = 8 * 1'048'576;
inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
inline constexpr std::uint64_t kMaxTimeoutMs = 120'000;
inline constexpr std::string_view kUserAgent = "Tavro-Desktop/1.0";

struct WebFetchResult {
    std::string content;
    std::string content_type;
    std::string url;
    std::uint16_t status = 0;
    bool truncated = false;
    bool operator==(WebFetchResult const&) const = default;
};
// {"content","content_type","url","status","truncated"} in that order.
nlohmann::ordered_json to_ordered_json(WebFetchResult const& result);

// At most kTextLimitBytes, ending on a character boundary; true when something was cut.
std::pair<std::string, bool> truncate_content(std::string text);

// <web_content url="{url}" source="untrusted"[ truncated="true"]>\n{text}\n</web_content>, with
// the URL's &, ", < and > as entities and every "</web_content" of the text (any letter case)
// starting with "&lt;" instead.
std::string wrap_web_content(std::string_view url, std::string_view text, bool truncated);

// Fails with "Invalid URL: {}", "Only HTTP/HTTPS URLs are supported", "Failed to create HTTP
// client: {}", "Request failed: {}" or "Failed to read response: {}". An HTTP error status is an
// answer, not a failure. The conversion runs on `blocking`.
boost::asio::awaitable<Result<WebFetchResult>> fetch_web_content(boost::asio::any_io_executor executor,
                                                                 boost::asio::any_io_executor blocking, std::string url,
                                                                 std::uint64_t timeout_ms);

// The command: spends the gate's dispatch handle for (web, tavro, web_fetch, binding of `url`)
// first, so a later failure still uses it up, then fetches.
boost::asio::awaitable<Result<nlohmann::ordered_json>> web_fetch(AppHandle& app,
                                                                 State<gate::ToolAuthorizationState> gate_state,
                                                                 std::string url,
                                                                 std::optional<std::uint64_t> timeout_ms,
                                                                 std::optional<std::string> auth_handle,
                                                                 std::optional<std::string> conversation_id);

}  // namespace tavro::web
