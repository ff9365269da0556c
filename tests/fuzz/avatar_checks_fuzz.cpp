// A profile picture's checks on arbitrary input (the first line is the Content-Type or file name,
// the rest the image): an upload is taken exactly when its bytes begin with the signature of the
// type declared, and a refusal is the first fault's own text; a download becomes a "data:" URL
// exactly for image/png, and the URL decodes to the body; a file name never ends the multipart
// header early and reads back as given; the upload reply is taken exactly when well-formed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "profiles/avatar_checks.hpp"

namespace {

using namespace std::string_view_literals;

// The type declared, as the page sends it: before any ";", without surrounding space, any case.
std::string declared_type(std::string_view content_type) {
    std::string type = tavro::unicode::trim(content_type.substr(0, content_type.find(';')));
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return type;
}

// Where each format's own specification puts its signature.
bool signed_as(std::string_view type, std::string_view bytes) {
    if (type == "image/png") return bytes.starts_with("\x89PNG\r\n\x1a\n"sv);
    if (type == "image/jpeg") return bytes.starts_with("\xff\xd8\xff"sv);
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

std::string_view format_name(std::string_view type) {
    return type == "image/png" ? "PNG" : type == "image/jpeg" ? "JPEG" : "WebP";
}

void check_upload(std::string_view content_type, std::string_view image) {
    std::vector<std::uint8_t> const bytes(image.begin(), image.end());
    auto const checked = tavro::profiles::checked_upload_type(content_type, bytes);
    std::string const type = declared_type(content_type);
    bool const known = type == "image/png" || type == "image/jpeg" || type == "image/webp";
    std::string expected_refusal;
    if (image.empty()) {
        expected_refusal = "Choose a non-empty profile image";
    } else if (image.size() > tavro::profiles::kMaxAvatarBytes) {
        expected_refusal = "Profile images must be 2 MB or smaller";
    } else if (!known) {
        expected_refusal = "Choose a PNG, JPEG, or WebP image";
    } else if (!signed_as(type, image)) {
        expected_refusal = "The chosen file is not a " + std::string(format_name(type)) + " image";
    }
    if (!expected_refusal.empty()) {
        FUZZ_CHECK(!checked && checked.error().message == expected_refusal,
                   checked ? *checked : checked.error().message);
        return;
    }
    FUZZ_CHECK(checked && *checked == type, checked ? *checked : checked.error().message);
}

bool visible_ascii(std::string_view value) {
    for (unsigned char const c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

void check_download(std::optional<std::string_view> content_type, std::string_view body) {
    auto const url = tavro::profiles::avatar_download_data_url(content_type, body);
    bool const png =
        content_type && visible_ascii(*content_type) && content_type->substr(0, content_type->find(';')) == "image/png";
    if (!png) {
        FUZZ_CHECK(!url && url.error().message == "Avatar download returned an unexpected content type",
                   url ? *url : url.error().message);
        return;
    }
    if (body.empty()) {
        FUZZ_CHECK(!url && url.error().message == "Avatar download returned an invalid image size",
                   url ? *url : url.error().message);
        return;
    }
    FUZZ_CHECK(url.has_value(), url.error().message);
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    FUZZ_CHECK(url->starts_with(kPrefix), *url);
    auto const decoded = tavro::base64_decode_to_string(std::string_view(*url).substr(kPrefix.size()));
    FUZZ_CHECK(decoded && *decoded == body, *url);
}

// The three escapes of a quoted parameter undone; "%" itself is not escaped, so the name and its
// quoted form undo to the same text.
std::string undo_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view const rest = text.substr(i);
        if (rest.starts_with("%22")) {
            out += '"';
            i += 2;
        } else if (rest.starts_with("%0D")) {
            out += '\r';
            i += 2;
        } else if (rest.starts_with("%0A")) {
            out += '\n';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void check_multipart(std::string_view file_name, std::string_view image) {
    std::vector<std::uint8_t> const bytes(image.begin(), image.end());
    auto const multipart = tavro::profiles::multipart_file_body(file_name, "image/webp", bytes);
    constexpr std::string_view kType = "multipart/form-data; boundary=";
    FUZZ_CHECK(multipart.content_type.starts_with(kType), multipart.content_type);
    std::string const boundary = multipart.content_type.substr(kType.size());
    std::string_view body = multipart.body;

    std::string const opening = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    FUZZ_CHECK(body.starts_with(opening), body);
    body.remove_prefix(opening.size());
    // The name ends at the first quote; nothing in it may end the header line.
    std::size_t const quote = body.find('"');
    FUZZ_CHECK(quote != std::string_view::npos, body);
    std::string_view const quoted = body.substr(0, quote);
    FUZZ_CHECK(quoted.find_first_of("\r\n") == std::string_view::npos, quoted);
    FUZZ_CHECK(undo_escapes(quoted) == undo_escapes(file_name), quoted);
    body.remove_prefix(quote);

    std::string const part_head = "\"\r\nContent-Type: image/webp\r\n\r\n";
    std::string const closing = "\r\n--" + boundary + "--\r\n";
    FUZZ_CHECK(body.starts_with(part_head) && body.ends_with(closing), body);
    body.remove_prefix(part_head.size());
    body.remove_suffix(closing.size());
    FUZZ_CHECK(body == image, body);
}

void check_upload_reply(std::string_view text) {
    auto const read = tavro::profiles::read_avatar_uploaded_reply(text);
    std::optional<std::string> judged;
    if (auto document = tavro::parse_strict(text); document && document->duplicate_keys().empty()) {
        auto const& root = document->root();
        if (root.is_object() && root.contains("data") && root["data"].is_object() &&
            root["data"].contains("avatar_url") && root["data"]["avatar_url"].is_string())
            judged = root["data"]["avatar_url"].get<std::string>();
    }
    if (!read) {
        FUZZ_CHECK(read.error().message.find(" at line ") != std::string::npos, read.error().message);
        FUZZ_CHECK(!judged, text);
        return;
    }
    FUZZ_CHECK(tavro::parse_strict(text).has_value(), text);
    if (judged) FUZZ_CHECK(*judged == *read, *read);
    auto const again =
        tavro::profiles::read_avatar_uploaded_reply(nlohmann::json{{"data", {{"avatar_url", *read}}}}.dump());
    FUZZ_CHECK(again && *again == *read, *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    std::size_t const line_end = text.find('\n');
    std::string_view const head = text.substr(0, line_end);
    std::string_view const rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

    check_upload(head, rest);
    // No header at all when the input has no line break.
    check_download(line_end == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(head), rest);
    check_multipart(head, rest);
    check_upload_reply(text);
    return 0;
}
