#pragma once
// What the gateway bridge reads from the page before anything is sent: the URL, parsed once with
// curl's URL API and compared with the vendor API origin by scheme, lower-cased host and effective
// port, and the request's header names and values.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace tavro::gateway_http {

// Header names in lower case -> value.
using HeaderMap = std::map<std::string, std::string>;

// An absolute URL parsed once. Move-only; `handle()` is the parse that is sent, `text()` its rendering.
class ParsedUrl {
public:
    ParsedUrl(ParsedUrl&&) noexcept;
    ParsedUrl& operator=(ParsedUrl&&) noexcept;
    ~ParsedUrl();

    // "Invalid gateway URL: {reason}" when `text` is not an absolute URL.
    static Result<ParsedUrl> parse(std::string_view text);

    std::string const& scheme() const { return m_scheme; }  // lower case
    std::string const& host() const { return m_host; }      // lower case
    int port() const { return m_port; }                     // the scheme's default when none is written
    std::string const& path() const { return m_path; }
    std::string const& text() const { return m_text; }
    // The parse itself, which build_request() hands to the HTTP client to send.
    std::shared_ptr<http::ParsedUrlHandle const> const& handle() const { return m_handle; }
    // scheme://host, with ":port" only when it is not the scheme's default.
    std::string origin() const;

private:
    ParsedUrl() = default;
    std::string m_scheme;
    std::string m_host;
    int m_port = 0;
    std::string m_path;
    std::string m_text;
    std::shared_ptr<http::ParsedUrlHandle const> m_handle;
};

// The URL when it lies on the vendor API origin; else "Invalid gateway URL: {}",
// "Invalid gateway base URL: {}" or "Gateway bridge only allows {origin} requests".
Result<ParsedUrl> validate_gateway_url(std::string_view url);

// Drops host, origin, connection, content-length and x-tavro-auth-handle in any letter case; fails with
// "Invalid request header name '{}': {}" or "Invalid request header '{}' value: {}" (control bytes
// other than tab). Names come out lower case; of two that differ only in case the later one wins.
Result<HeaderMap> build_header_map(std::map<std::string, std::string> const& headers);

// Why `text` is no HTTP token (method or header name), or nothing when it is one.
std::optional<std::string> http_token_fault(std::string_view text);

}  // namespace tavro::gateway_http
