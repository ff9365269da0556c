/*
 * Pure checks and builders for the two uploads: they turn page headers, vendor answers and raw
 * bytes into requests, or into an error the user can read. For a picture, picture_upload_from
 * gathers the metadata, check_picture judges size and type, and template_avatar_url and
 * picture_form make the address and body. For a video, the address, method and header checks vet
 * what the vendor sent before it is used. Nothing here keeps state or touches the network, so
 * order matters only where one result feeds the next, as with the normalised content type.
 */
#include "employees/media_checks.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/file_url.hpp"
#include "core/unicode.hpp"

namespace tavro::employees {

namespace {

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string lower(std::string_view text) { return ascii_lower(text); }

// One path segment: everything but the unreserved characters as "%XX".
std::string encode_segment(std::string_view text) {
    // Bytes are taken as unsigned, so UTF-8 comes out as two hex digits per byte: "a b/é" becomes
    // "a%20b%2F%C3%A9". The encoded slash cannot start another segment.
    std::string out;
    for (unsigned char const c : text) {
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// The characters HTTP permits in a header name. Spaces, colons and line breaks are not among them,
// so a name cannot run into its value or the next header.
bool is_token_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char const c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// Tab (0x09) falls between the two ranges and is allowed, as HTTP allows it inside a value. Line
// breaks are caught, and bytes from 0x80 up pass.
bool is_control(unsigned char c) { return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

std::string trim_blank(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n' || text.front() == '\f' || text.front() == '\v'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\f' || text.back() == '\v'))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

void to_json(nlohmann::json& json, VornReply const& reply) {
    json = nlohmann::json{{"status", reply.status}, {"body", reply.body}};
}

// The first header with that name decides, even if a later duplicate would be valid. A value with
// anything but tab and printable ASCII gets the same error as a missing header. An empty value is
// returned as it is.
Result<std::string> header_text(RawHeaders const& headers, std::string_view name) {
    auto missing = [&] {
        return fail(fmt::format("The picture upload is missing {}.", name), ErrorKind::InvalidInput);
    };
    for (auto const& [key, value] : headers) {
        if (!iequals(key, name)) continue;
        for (unsigned char const c : value)
            if (c != '\t' && (c < 0x20 || c > 0x7E)) return missing();
        return value;
    }
    return missing();
}

// Header values are limited to ASCII, so other text arrives percent-encoded: "caf%C3%A9.png" gives
// "café.png". The UTF-8 check has to follow the decoding, because "%FF" is plain ASCII until then.
Result<std::string> decoded_header(RawHeaders const& headers, std::string_view name) {
    auto text = TRY(header_text(headers, name));
    auto decoded = percent_decode(text);
    if (!unicode::is_valid_utf8(decoded)) {
        return fail(fmt::format("The picture upload has an unreadable {}.", name), ErrorKind::InvalidInput);
    }
    return decoded;
}

Result<PictureUpload> picture_upload_from(RawHeaders const& headers) {
    PictureUpload upload;
    auto file_name = TRY(decoded_header(headers, "x-file-name"));
    upload.profile_id = TRY(header_text(headers, "x-profile-id"));
    upload.organization_id = TRY(header_text(headers, "x-organization-id"));
    upload.template_slug = TRY(decoded_header(headers, "x-template-slug"));
    // Trimming only decides whether the name is blank. "   " becomes "picture", while " a.png"
    // keeps its leading space.
    upload.file_name = trim_blank(file_name).empty() ? std::string("picture") : std::move(file_name);
    // check_picture compares exactly, so " Image/PNG " has to become "image/png" here.
    upload.content_type = lower(trim_blank(TRY(header_text(headers, "x-content-type"))));
    return upload;
}

// Expects a type that is already trimmed and lower-case. Parameters are not accepted: "image/png;
// q=1" matches none of the three. A size equal to the limit passes.
Result<void> check_picture(std::uint64_t size, std::string_view content_type) {
    if (size == 0) return fail("This file is empty. Choose a picture.", ErrorKind::InvalidInput);
    if (size > kMaxPictureBytes) return fail("Employee pictures are up to 5 MiB.", ErrorKind::InvalidInput);
    if (content_type != "image/png" && content_type != "image/jpeg" && content_type != "image/webp") {
        return fail("Employee pictures are PNG, JPEG or WebP.", ErrorKind::InvalidInput);
    }
    return {};
}

Result<std::string> template_avatar_url(std::string_view api_base, std::string_view organization_id,
                                        std::string_view template_slug) {
    auto const scheme_end = api_base.find("://");
    if (scheme_end == std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, "Invalid API base: relative URL without a base");
    }
    auto const scheme = lower(api_base.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return fail(ErrorKind::InvalidInput, "Invalid API base");
    auto rest = api_base.substr(scheme_end + 3);
    if (rest.empty() || rest.front() == '/') return fail(ErrorKind::InvalidInput, "Invalid API base: empty host");
    // With a query or fragment in the base, the appended segments would become part of it and not
    // of the path.
    if (rest.find_first_of("?#") != std::string_view::npos) return fail(ErrorKind::InvalidInput, "Invalid API base");
    for (unsigned char const c : rest)
        if (c <= 0x20 || c >= 0x7F) return fail(ErrorKind::InvalidInput, "Invalid API base: invalid character");
    std::string url(api_base);
    // This cannot eat into "://": the checks above made sure that a host character follows it.
    while (url.ends_with('/'))
        url.pop_back();
    for (std::string_view segment : {std::string_view("organizations"), organization_id, std::string_view("templates"),
                                     template_slug, std::string_view("avatar")}) {
        url += '/';
        url += encode_segment(segment);
    }
    return url;
}

PictureForm picture_form(std::string_view bytes, std::string_view file_name, std::string_view content_type,
                         std::string_view boundary) {
    // A quote or line break would end the header early: escaped the way browsers do.
    std::string quoted;
    // For example, a"b.png is sent as a%22b.png. A percent sign already in the name is left alone.
    for (char const c : file_name) {
        if (c == '"') {
            quoted += "%22";
        } else if (c == '\r') {
            quoted += "%0D";
        } else if (c == '\n') {
            quoted += "%0A";
        } else {
            quoted += c;
        }
    }
    PictureForm form;
    form.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
    form.body = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
        "Content-Type: {}\r\n\r\n",
        boundary, quoted, content_type);
    // Appended by length, so zero bytes in the picture survive. The line break before the closing
    // boundary belongs to the boundary and not to the file.
    form.body.append(bytes);
    form.body += fmt::format("\r\n--{}--\r\n", boundary);
    return form;
}

Result<void> check_upload_address(std::string_view upload_url) {
    auto const colon = upload_url.find(':');
    bool scheme_ok = colon != std::string_view::npos && colon > 0;
    for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
        char const c = upload_url[i];
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter; digits and "+-." count only after it, so "1https:"
        // is refused. The loop stops at the first bad character.
        scheme_ok = letter || (i > 0 && more);
    }
    auto const invalid = [] { return fail(ErrorKind::InvalidInput, "Vorn returned an invalid upload address."); };
    if (!scheme_ok) return invalid();
    for (unsigned char const c : upload_url)
        if (c <= 0x20 || c >= 0x7F) return invalid();
    if (lower(upload_url.substr(0, colon)) != "https") {
        return fail(ErrorKind::InvalidInput, "Vorn returned an upload address that is not HTTPS.");
    }
    auto const rest = upload_url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
        return invalid();
    }
    return {};
}

// Case is ignored because the vendor's spelling is only checked; the request itself is sent with a
// fixed "PUT".
Result<void> check_upload_method(std::string_view method) {
    if (iequals(method, "put")) return {};
    return fail(ErrorKind::InvalidInput,
                fmt::format("Vorn asked for an upload method Desktop does not send ({}).", method));
}

// file_length must be the measured size of the open file, as it is compared with the vendor's
// length or becomes the header.
Result<http::Headers> upload_headers(std::map<std::string, std::string> const& headers, std::uint64_t file_length) {
    http::Headers out;
    for (auto const& [name, value] : headers) {
        if (!is_token(name)) {
            return fail(ErrorKind::InvalidInput, fmt::format("Vorn returned an invalid upload header ({}).", name));
        }
        for (unsigned char const c : value) {
            if (is_control(c)) {
                return fail(ErrorKind::InvalidInput,
                            fmt::format("Vorn returned an invalid value for {}.", lower(name)));
            }
        }
        // The map tells "X-A" from "x-a", but HTTP does not, so names that differ only in case are
        // merged. The map yields upper case first: {"X-A": "1", "x-a": "2"} becomes one header X-A
        // with the value 2.
        bool replaced = false;
        for (auto& kept : out) {
            if (iequals(kept.name, name)) {
                kept.value = value;
                replaced = true;
            }
        }
        if (!replaced) out.push_back(http::Header{name, value, http::Sensitive::Yes});
    }
    auto const length = std::to_string(file_length);
    for (auto const& header : out) {
        if (!iequals(header.name, "Content-Length")) continue;
        // Compared as text, so the vendor's value must be the plain decimal form: for 1024 bytes
        // "1024" passes and "01024" does not.
        if (header.value != length) {
            return fail(ErrorKind::InvalidInput, "Vorn's upload length does not match the video. Upload it again.");
        }
        return out;
    }
    // Reached only when the vendor named no length, so the result carries exactly one
    // Content-Length.
    out.push_back(http::Header{"Content-Length", length, http::Sensitive::No});
    return out;
}

}  // namespace tavro::employees
