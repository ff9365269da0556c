/*
 * Fetches one URL for a tool call and returns the page as wrapped text in a JSON answer. web_fetch
 * spends the dispatch handle, then fetch_web_content checks the scheme, opens the request, gathers
 * the body in memory and hands it to the blocking executor for decoding, HTML conversion and the
 * size cut. One deadline, set before the request, covers both transfer and conversion. A read
 * limit, a late conversion and the text limit can each shorten the page, and all three end up in
 * one truncated flag. Wrapping comes last, so the closing tag is never cut off.
 */
#include "web/web_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/http_client.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "web/charset.hpp"
#include "web/html_markdown.hpp"

namespace tavro::web {

namespace asio = boost::asio;

namespace {

// Has no final ">" so that forms such as "</web_content >" match too.
constexpr std::string_view kClosingTag = "</web_content";

// The header when it is visible ASCII and tabs only (empty stays empty), else "text/plain".
std::string content_type_of(http::ResponseHead const& head) {
    auto value = head.header("Content-Type");
    if (!value || !visible_ascii_or_tab(*value)) return "text/plain";
    return std::string(*value);
}

// `at` must not lie past the end of the text, or substr throws. Near the end substr gives a
// shorter view, so nothing is read beyond the text.
bool starts_closing_tag(std::string_view text, std::size_t at) {
    return ascii_iequals(text.substr(at, kClosingTag.size()), kClosingTag);
}

// What the blocking job hands back. Its flag covers the deadline and the text limit; the read
// limit is tracked by the coroutine.
struct Converted {
    std::string text;
    bool truncated = false;
};

}  // namespace

nlohmann::ordered_json to_ordered_json(WebFetchResult const& result) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // members in the answer.
    nlohmann::ordered_json out;
    out["content"] = result.content;
    out["content_type"] = result.content_type;
    out["url"] = result.url;
    out["status"] = result.status;
    out["truncated"] = result.truncated;
    return out;
}

std::pair<std::string, bool> truncate_content(std::string text) {
    if (text.size() <= kTextLimitBytes) return {std::move(text), false};
    // The cut may fall a little below the limit: a 4-byte character starting at offset 1,048,574
    // would end past 1,048,576, so the text ends at 1,048,574.
    text.resize(unicode::utf8_prefix_length(text, kTextLimitBytes));
    return {std::move(text), true};
}

std::string wrap_web_content(std::string_view url, std::string_view text, bool truncated) {
    std::string out = "<web_content url=\"";
    // Each input character is looked at once, so the "&" of an inserted entity is not escaped
    // again: a&b gives a&amp;b. An unescaped quote would end the attribute.
    for (char c : url) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    out += "\" source=\"untrusted\"";
    if (truncated) out += " truncated=\"true\"";
    out += ">\n";
    // The closing line takes 15 of the 32 spare bytes. Each replaced "<" adds three bytes, so the
    // other 17 cover five replacements before the string may have to grow.
    out.reserve(out.size() + text.size() + 32);
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Only the "<" is replaced, and the following characters are copied by later passes, so
        // the page's letter case survives: </WEB_content> becomes &lt;/WEB_content>.
        if (text[at] == '<' && starts_closing_tag(text, at)) {
            out += "&lt;";
        } else {
            out += text[at];
        }
    }
    out += "\n</web_content>";
    return out;
}

asio::awaitable<Result<WebFetchResult>> fetch_web_content(asio::any_io_executor executor,
                                                          asio::any_io_executor blocking, std::string url,
                                                          std::uint64_t timeout_ms) {
    if (!curl::ensure_global_init()) co_return fail(ErrorKind::Internal, "Failed to create HTTP client: libcurl");
    auto parsed = std::make_shared<http::ParsedUrlHandle>();
    parsed->url.reset(curl_url());
    if (!parsed->url) co_return fail(ErrorKind::Internal, "Invalid URL: out of memory");
    // Any scheme parses, so that only the scheme rule below refuses ftp: and file:.
    if (auto code = curl_url_set(parsed->url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        co_return fail(ErrorKind::InvalidInput, fmt::format("Invalid URL: {}", curl_url_strerror(code)));
    }
    // A scheme that cannot be read becomes empty text and is refused below, like ftp.
    auto const scheme = curl::url_part(parsed->url.get(), CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https")
        co_return fail(ErrorKind::InvalidInput, "Only HTTP/HTTPS URLs are supported");

    // The fetch's time limit holds for the conversion too: a page may be cheap to send and dear to read.
    auto const clamped_ms = std::clamp<std::uint64_t>(timeout_ms, 1, kMaxTimeoutMs);
    // The clock starts before the client is made. With a limit of 30,000 ms and a transfer of
    // 20,000 ms, about 10,000 ms remain for the conversion. A limit of 0 has become 1 ms by now,
    // and 500,000 has become 120,000.
    auto const deadline = Clock::now() + std::chrono::milliseconds(clamped_ms);
    auto client = http::HttpClient::create(executor);
    if (!client) co_return fail(ErrorKind::Internal, "Failed to create HTTP client: " + client.error().message);

    http::Request request;
    request.url = url;
    request.parsed_url = std::move(parsed);
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    // libcurl reads 0 as "never": the smallest limit is 1 ms.
    request.timeout_ms = static_cast<std::int64_t>(clamped_ms);
    request.redirects = http::Redirects::Follow;
    request.public_addresses_only = true;

    auto opened = co_await (*client)->open(std::move(request));
    if (!opened) co_return fail(opened.error().kind, "Request failed: " + opened.error().message);
    auto stream = std::move(*opened);
    WebFetchResult result;
    result.content_type = content_type_of(stream.head());
    // Taken from the response head, not from the `url` argument; the same value fills the url
    // attribute of the wrapper.
    result.url = stream.head().url;
    result.status = static_cast<std::uint16_t>(stream.head().status);

    std::string body;
    bool read_cut = false;
    while (true) {
        auto chunk = co_await stream.next_chunk();
        // A failed read drops the part already received, whereas reaching the read limit keeps it.
        if (!chunk) co_return fail(chunk.error().kind, "Failed to read response: " + chunk.error().message);
        // A successful result that holds no chunk marks the end of the body.
        if (!*chunk) break;
        // Keeps the body within the limit: with 8,388,000 bytes held and 1,000 arriving, 608 are
        // appended and the rest dropped. A body of exactly the limit does not count as cut.
        if (body.size() + (*chunk)->size() > kReadLimitBytes) {
            body.append(**chunk, 0, kReadLimitBytes - body.size());
            read_cut = true;
            break;
        }
        body.append(**chunk);
    }
    {
        auto dropped = std::move(stream);
    }  // a cut body's transfer stops here

    // The job owns the moved body and its own copy of the type, so it holds no reference into this
    // coroutine.
    auto converting =
        run_blocking(blocking, [body = std::move(body), type = result.content_type, deadline]() -> Result<Converted> {
            auto text = decode_body(body, type);
            bool late = false;
            // A substring test, so that a value with parameters such as "text/html; charset=utf-8"
            // matches.
            if (type.find("text/html") != std::string::npos) {
                auto markdown = html_to_markdown(strip_active_elements(text), deadline);
                text = std::move(markdown.text);
                late = markdown.truncated;
            }
            // The limit is applied after the conversion and so counts Markdown bytes, not those of
            // the HTML.
            auto [cut, truncated] = truncate_content(std::move(text));
            return Converted{std::move(cut), truncated || late};
        });
    auto conversion = co_await std::move(converting);
    auto converted = CO_TRY(std::move(conversion));
    result.truncated = read_cut || converted.truncated;
    result.content = wrap_web_content(result.url, converted.text, result.truncated);
    co_return result;
}

asio::awaitable<Result<nlohmann::ordered_json>> web_fetch(AppHandle& app,
                                                          State<gate::ToolAuthorizationState> gate_state,
                                                          std::string url, std::optional<std::uint64_t> timeout_ms,
                                                          std::optional<std::string> auth_handle,
                                                          std::optional<std::string> conversation_id) {
    // Must be computed before `url` is moved into the fetch.
    auto const binding = gate::binding_for_url(url);
    gate::ToolAuthorizationState* gate_ptr = &*gate_state;
    // The handle is spent from here on, whatever happens to the fetch.
    auto spending = run_blocking(app.runtime(), [gate_ptr, handle = auth_handle.value_or(""), binding,
                                                 conversation = conversation_id.value_or("")] {
        // A missing handle or conversation is passed on as empty text, so the gate decides in that
        // case too.
        return gate_ptr->consume_dispatch_handle(handle, gate::ToolRoute::Web, "tavro", "web_fetch", binding,
                                                 conversation);
    });
    auto spent = co_await std::move(spending);
    // A refusal by the gate ends the call before any request is made.
    if (!spent) co_return std::unexpected(spent.error());
    auto fetched = co_await fetch_web_content(app.runtime().executor(), app.runtime().blocking_executor(),
                                              std::move(url), timeout_ms.value_or(kDefaultTimeoutMs));
    auto result = CO_TRY(std::move(fetched));
    co_return to_ordered_json(result);
}

}  // namespace tavro::web
