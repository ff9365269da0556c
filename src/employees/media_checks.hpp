#pragma once
// The checks of an employee's media on their way out, as pure functions: the picture upload's
// request headers, size and type, the template's avatar address and its one-part form; the intro
// video's upload address, headers and length. employee_media.cpp sends.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/http_client.hpp"
#include "core/raw_body.hpp"
#include "core/result.hpp"

namespace tavro::employees {

// 5 MiB: 5,242,880 bytes pass, one more fails.
inline constexpr std::uint64_t kMaxPictureBytes = 5'242'880;

// What the page says about a picture, in request headers beside its bytes.
struct PictureUpload {
    std::string profile_id;
    std::string organization_id;
    std::string template_slug;
    std::string file_name;
    std::string content_type;
};

// The vendor's final answer, whatever its status: the page judges it.
struct VornReply {
    std::uint16_t status = 0;
    std::string body;
};
void to_json(nlohmann::json& json, VornReply const& reply);

// The first value of header `name` (any case), unchanged, when every byte is a tab or visible
// ASCII; otherwise, or when absent, "The picture upload is missing {name}.".
Result<std::string> header_text(RawHeaders const& headers, std::string_view name);
// header_text, percent-decoded ("%" and two hex digits; anything else copied, "+" included); the
// result must be UTF-8, else "The picture upload has an unreadable {name}.".
Result<std::string> decoded_header(RawHeaders const& headers, std::string_view name);
// The five headers in order, stopping at the first fault; a blank file name becomes "picture",
// the content type is trimmed and lower-cased.
Result<PictureUpload> picture_upload_from(RawHeaders const& headers);
// Empty, over 5 MiB, then the type (image/png, image/jpeg or image/webp).
Result<void> check_picture(std::uint64_t size, std::string_view content_type);
// {api_base}/organizations/{organization_id}/templates/{template_slug}/avatar, each value one
// encoded path segment ("/" as "%2F"). "Invalid API base: {}" for a base that is not an http(s)
// address, "Invalid API base" for one that cannot take path segments (a query or fragment).
Result<std::string> template_avatar_url(std::string_view api_base, std::string_view organization_id,
                                        std::string_view template_slug);

// One multipart/form-data body with the single part "file".
struct PictureForm {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};
PictureForm picture_form(std::string_view bytes, std::string_view file_name, std::string_view content_type,
                         std::string_view boundary);

// The intro video's upload address: absolute, https (any case), any host.
Result<void> check_upload_address(std::string_view upload_url);
// "put" in any case, else "Vorn asked for an upload method Desktop does not send ({method})."
Result<void> check_upload_method(std::string_view method);
// The headers to send, in ascending name order, checked (token names; no control byte but tab in a
// value), a name repeated in another case replacing the earlier one, and "Content-Length" exactly
// the decimal file length (added when absent).
Result<http::Headers> upload_headers(std::map<std::string, std::string> const& headers, std::uint64_t file_length);

}  // namespace tavro::employees
