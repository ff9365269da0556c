// An employee media upload's outside input on arbitrary bytes: the raw call as the page's bridge
// sends it (headers as encoded pairs, the body in Base64), the picture's headers read from it, the
// template avatar address, and the video storage's headers the vendor gives. An accepted raw call
// writes back to the same text and reads the same; the picture headers read exactly as the rules
// say; the address never gains a level from a value; sent video headers are tokens with no control
// byte and the exact length.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "employees/media_checks.hpp"
#include "fuzz_check.hpp"
#include "shell/raw_call.hpp"

namespace {

using tavro::RawHeaders;

// encodeURIComponent over bytes: what the page's bridge writes.
std::string uri_encode(std::string_view text) {
    std::string out;
    for (unsigned char const c : text) {
        bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string header_text_of(RawHeaders const& headers) {
    std::string out;
    for (auto const& [name, value] : headers) {
        if (!out.empty()) out += '&';
        out += uri_encode(name) + "=" + uri_encode(value);
    }
    return out;
}

bool visible(std::string_view value) {
    for (unsigned char const c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

void check_raw_call(std::string_view header_text, std::string_view body) {
    auto const call = tavro::shell::read_raw_call(header_text, body);
    if (!call) return;
    FUZZ_CHECK(call->headers.size() <= tavro::shell::kMaxRawHeaders, header_text);
    FUZZ_CHECK(call->bytes.size() <= tavro::shell::kMaxRawBodyBytes, body);
    auto const again = tavro::shell::read_raw_call(header_text_of(call->headers), tavro::base64_encode(call->bytes));
    FUZZ_CHECK(again && again->headers == call->headers && again->bytes == call->bytes, header_text);

    // The picture's headers as the command reads them.
    auto const upload = tavro::employees::picture_upload_from(call->headers);
    if (!upload) {
        auto const& message = upload.error().message;
        FUZZ_CHECK(message.starts_with("The picture upload is missing x-") ||
                       message.starts_with("The picture upload has an unreadable x-"),
                   message);
        return;
    }
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(upload->file_name) && !upload->file_name.empty(), upload->file_name);
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(upload->template_slug), upload->template_slug);
    FUZZ_CHECK(visible(upload->profile_id) && visible(upload->organization_id), upload->profile_id);
    FUZZ_CHECK(tavro::ascii_lower(upload->content_type) == upload->content_type, upload->content_type);
    FUZZ_CHECK(
        upload->content_type.empty() || (upload->content_type.front() != ' ' && upload->content_type.back() != ' '),
        upload->content_type);

    auto const url =
        tavro::employees::template_avatar_url("https://api.example/v1", upload->organization_id, upload->template_slug);
    FUZZ_CHECK(url.has_value(), url.error().message);
    std::string_view rest(*url);
    rest.remove_prefix(std::string_view("https://api.example/v1").size());
    std::size_t levels = 0;
    for (char const c : rest)
        if (c == '/') ++levels;
    FUZZ_CHECK(levels == 5 && rest.ends_with("/avatar"), *url);
}

void check_upload_headers(std::string_view text) {
    // Lines of "name:value"; the last line's value is also the length to check against.
    std::map<std::string, std::string> headers;
    std::size_t start = 0;
    while (start < text.size() && headers.size() < 16) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto const line = text.substr(start, end - start);
        auto const colon = line.find(':');
        headers[std::string(line.substr(0, colon))] =
            colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1));
        start = end + 1;
    }
    std::uint64_t const length = text.size();
    auto const sent = tavro::employees::upload_headers(headers, length);
    if (!sent) return;
    bool has_length = false;
    for (auto const& header : *sent) {
        FUZZ_CHECK(!header.name.empty(), header.value);
        for (unsigned char const c : header.name)
            FUZZ_CHECK(
                c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos,
                header.name);
        for (unsigned char const c : header.value)
            FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7F), header.name);
        if (tavro::ascii_lower(header.name) == "content-length") {
            FUZZ_CHECK(!has_length && header.value == std::to_string(length), header.value);
            has_length = true;
        }
    }
    FUZZ_CHECK(has_length, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto const cut = text.find('\0');
    check_raw_call(text.substr(0, cut), cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
    check_upload_headers(text);
    return 0;
}
