/*
 * Turns the page's URL and headers into checked values before a request is built from them.
 * libcurl parses a URL once; scheme, host, port, path and rendered text are read out of that one
 * handle, which the ParsedUrl then keeps. The origin check parses the vendor base URL the same way
 * and compares part by part, so both sides are normalised alike. Headers go through their own
 * check, and no state is shared between calls.
 */
#include "gateway/gateway_url.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/service_urls.hpp"

namespace tavro::gateway_http {
namespace {

using CurlUrl = curl::Url;
using curl::url_part;

// 0 marks a scheme with no default known here, so origin() writes out any non-zero port for it.
int default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> http_token_fault(std::string_view text) {
    if (text.empty()) return "empty";
    for (char c : text) {
        if (!is_token_char(c)) {
            // Going through unsigned char stops a byte above 0x7F from being sign-extended: 0xE9
            // prints as 0xe9, not 0xffffffe9.
            return fmt::format("invalid character 0x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
    }
    return std::nullopt;
}

// ---- URLs ----

ParsedUrl::ParsedUrl(ParsedUrl&&) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&&) noexcept = default;
ParsedUrl::~ParsedUrl() = default;

Result<ParsedUrl> ParsedUrl::parse(std::string_view text) {
    auto invalid = [](std::string_view reason) {
        return fail(ErrorKind::InvalidInput, fmt::format("Invalid gateway URL: {}", reason));
    };
    if (!curl::ensure_global_init()) return invalid("the URL parser could not start");
    CurlUrl url(curl_url());
    if (!url) return invalid("the URL parser could not start");
    // curl_url_set reads up to a NUL, which a string_view does not promise to have.
    std::string const owned(text);
    // With flags 0 libcurl does not guess a scheme, so "example.com/x" fails here.
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
        return invalid(curl_url_strerror(code));
    }
    ParsedUrl parsed;
    parsed.m_scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    parsed.m_host = ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    if (parsed.m_host.empty()) return invalid("no host");
    auto const port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parsed.m_port = default_port(parsed.m_scheme);
    if (port) {
        // libcurl has checked the number already; a text it let through that is no number is refused all the same.
        auto const [end, error] = std::from_chars(port->data(), port->data() + port->size(), parsed.m_port);
        if (error != std::errc() || end != port->data() + port->size())
            return invalid(curl_url_strerror(CURLUE_BAD_PORT_NUMBER));
    }
    parsed.m_path = url_part(url.get(), CURLUPART_PATH).value_or("/");
    // What is sent is this parser's rendering of the URL, so the checked URL and the sent URL cannot
    // be read differently.
    auto rendered = url_part(url.get(), CURLUPART_URL);
    if (!rendered) return invalid("the URL could not be rendered");
    parsed.m_text = std::move(*rendered);
    // Moves the handle out of `url`, so every url_part read has to come before this.
    parsed.m_handle = std::make_shared<http::ParsedUrlHandle const>(http::ParsedUrlHandle{std::move(url)});
    return parsed;
}

std::string ParsedUrl::origin() const {
    if (m_port == default_port(m_scheme)) return fmt::format("{}://{}", m_scheme, m_host);
    return fmt::format("{}://{}:{}", m_scheme, m_host, m_port);
}

Result<ParsedUrl> validate_gateway_url(std::string_view url) {
    auto parsed = TRY(ParsedUrl::parse(url));
    auto base = ParsedUrl::parse(vendor_api_origin());
    if (!base) {
        // Each failure of parse() starts with this prefix, which is cut so that the message does
        // not carry two. Change the two texts together: substr throws if the message is shorter
        // than the prefix.
        auto reason = std::string_view(base.error().message).substr(std::string_view("Invalid gateway URL: ").size());
        return fail(ErrorKind::Internal, fmt::format("Invalid gateway base URL: {}", reason));
    }
    if (parsed.scheme() != base->scheme() || parsed.host() != base->host() || parsed.port() != base->port()) {
        return fail(ErrorKind::InvalidInput, fmt::format("Gateway bridge only allows {} requests", base->origin()));
    }
    return parsed;
}

// ---- Headers ----

Result<HeaderMap> build_header_map(std::map<std::string, std::string> const& headers) {
    HeaderMap map;
    for (auto const& [name, value] : headers) {
        auto const lower = ascii_lower(name);
        // Dropped names are skipped before validation, so a bad value in one of them does not fail
        // the request.
        if (lower == "host" || lower == "origin" || lower == "connection" || lower == "content-length" ||
            lower == "x-tavro-auth-handle") {
            continue;
        }
        if (auto fault = http_token_fault(name)) {
            return fail(ErrorKind::InvalidInput, fmt::format("Invalid request header name '{}': {}", name, *fault));
        }
        // As unsigned char, UTF-8 bytes from 0x80 up pass; as signed ones they would fall below
        // 0x20. CR and LF are refused, so a value cannot begin another header line.
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return fail(ErrorKind::InvalidInput,
                            fmt::format("Invalid request header '{}' value: control byte 0x{:02x}", name,
                                        static_cast<unsigned>(c)));
            }
        }
        // The input map iterates in byte order, upper case first: given "X-Id" and "x-id", the
        // value of "x-id" stays.
        map.insert_or_assign(lower, value);
    }
    return map;
}

}  // namespace tavro::gateway_http
