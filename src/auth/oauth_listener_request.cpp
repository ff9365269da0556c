#include "auth/oauth_listener_request.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "core/unicode.hpp"

namespace tavro::oauth {

namespace {

// The Latin-1 code point as UTF-8.
void append_code_point(std::string& out, unsigned value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the UTF-8 character starting at `lead` (1 for a stray byte).
std::size_t char_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Percent-decoding into bytes that must form UTF-8 ("+" stays "+"); the error names the first
// bad byte the way the page has always shown it.
Result<std::string> percent_decode_utf8(std::string_view raw) {
    std::string bytes;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
            i += 2;
        } else {
            bytes.push_back(raw[i]);
        }
    }
    if (unicode::is_valid_utf8(bytes)) return bytes;
    std::size_t index = 0;
    while (index < bytes.size()) {
        auto const length = char_length(static_cast<unsigned char>(bytes[index]));
        if (unicode::is_valid_utf8(std::string_view(bytes).substr(index, length)) && index + length <= bytes.size()) {
            index += length;
            continue;
        }
        if (index + length > bytes.size()) {
            return fail(ErrorKind::InvalidInput, fmt::format("incomplete utf-8 byte sequence from index {}", index));
        }
        return fail(ErrorKind::InvalidInput, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", index));
    }
    return fail(ErrorKind::InvalidInput, "invalid utf-8 sequence");
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second whitespace-separated word of the request line, "/" when there is none.
std::string request_target(std::string_view request) {
    auto line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int word = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        auto const start = i;
        while (i < line.size() && !is_ascii_space(line[i]))
            ++i;
        if (i > start && ++word == 2) return std::string(line.substr(start, i - start));
    }
    return "/";
}

}  // namespace

OAuthWaitOutcome decide_callback(std::string_view request) {
    auto const target = request_target(request);
    auto const question = target.find('?');
    if (question == std::string::npos) return OAuthError{"invalid_request", "No query parameters in callback"};
    auto const params = parse_oauth_callback(std::string_view(target).substr(question + 1));
    auto const value = [&params](char const* name) -> std::optional<std::string> {
        auto found = params.find(name);
        if (found == params.end()) return std::nullopt;
        return urlencoding_decode(found->second);
    };
    if (auto error = value("error")) return OAuthError{*error, value("error_description")};
    auto code = value("code");
    if (!code) return OAuthError{"missing_code", "Authorization code not found in callback"};
    auto state = value("state");
    if (!state) return OAuthError{"missing_state", "State parameter not found in callback"};
    return OAuthCallbackResult{std::move(*code), std::move(*state)};
}

namespace {

// The decoded redirect_uri and where its "127.0.0.1:" port digits stand in it.
struct LoopbackRedirect {
    std::string decoded;
    std::size_t digits_start = 0;
    std::size_t digits_end = 0;
};

Result<LoopbackRedirect> find_loopback_redirect(std::string_view auth_url) {
    // The first "redirect_uri=" followed by at least one character other than "&"; a longer name
    // ending in "redirect_uri" counts too.
    std::optional<std::string_view> captured;
    for (auto at = auth_url.find("redirect_uri="); at != std::string_view::npos;
         at = auth_url.find("redirect_uri=", at + 1)) {
        auto const start = at + std::string_view("redirect_uri=").size();
        auto const end = std::min(auth_url.find('&', start), auth_url.size());
        if (end > start) {
            captured = auth_url.substr(start, end - start);
            break;
        }
    }
    if (!captured) return fail(ErrorKind::InvalidInput, "No redirect_uri found in auth URL");
    LoopbackRedirect found;
    found.decoded = TRY(percent_decode_utf8(*captured));
    std::string_view const text(found.decoded);
    constexpr std::string_view kHost = "127.0.0.1:";
    for (auto at = text.find(kHost); at != std::string_view::npos; at = text.find(kHost, at + 1)) {
        auto const start = at + kHost.size();
        auto end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end == start) continue;
        found.digits_start = start;
        found.digits_end = end;
        return found;
    }
    return fail(ErrorKind::InvalidInput, "No port found in redirect_uri");
}

}  // namespace

Result<std::uint16_t> extract_port_from_redirect_uri(std::string_view auth_url) {
    auto const found = TRY(find_loopback_redirect(auth_url));
    std::uint32_t value = 0;
    for (auto i = found.digits_start; i < found.digits_end; ++i) {
        value = value * 10 + static_cast<std::uint32_t>(found.decoded[i] - '0');
        if (value > 65535) return fail(ErrorKind::InvalidInput, "Invalid port: number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

std::string extract_callback_path_from_redirect_uri(std::string_view auth_url) {
    auto const found = find_loopback_redirect(auth_url);
    if (!found) return "/";
    auto rest = std::string_view(found->decoded).substr(found->digits_end);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.starts_with('/')) return "/";
    return std::string(rest);
}

std::string callback_request_path(std::string_view request) {
    auto target = request_target(request);
    target.resize(std::min(target.find('?'), target.size()));
    return target;
}

std::map<std::string, std::string> parse_oauth_callback(std::string_view query) {
    std::map<std::string, std::string> params;
    while (true) {
        auto const amp = query.find('&');
        auto const piece = query.substr(0, amp);
        if (auto const eq = piece.find('='); eq != std::string_view::npos) {
            params.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

std::string urlencoding_decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char const c = raw[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
        } else if (c == '%') {
            // Take up to two characters (whole UTF-8 characters, so a multi-byte one is never cut).
            std::size_t end = i + 1;
            for (int taken = 0; taken < 2 && end < raw.size(); ++taken) {
                end += std::min(char_length(static_cast<unsigned char>(raw[end])), raw.size() - end);
            }
            auto const taken = raw.substr(i + 1, end - i - 1);
            if (taken.size() == 2 && hex_digit(taken[0]) >= 0 && hex_digit(taken[1]) >= 0) {
                append_code_point(out, static_cast<unsigned>(hex_digit(taken[0]) * 16 + hex_digit(taken[1])));
            } else {
                out.push_back('%');
                out.append(taken);
            }
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string redact_auth_url(std::string_view url) {
    std::string out(url);
    for (std::string_view name : {"code_challenge", "state", "nonce", "code_verifier", "client_id"}) {
        auto const needle = fmt::format("{}=", name);
        auto const at = out.find(needle);
        if (at == std::string::npos) continue;
        auto const start = at + needle.size();
        auto const end = std::min(out.find('&', start), out.size());
        out.replace(start, end - start, "[REDACTED]");
    }
    return out;
}

}  // namespace tavro::oauth
