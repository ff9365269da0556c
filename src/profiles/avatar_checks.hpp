#pragma once
// The checks of a profile picture, on its way up (size, declared type, the bytes' own signature)
// and down (the vendor's answer as a "data:" URL), the multipart body of an upload and the
// vendor's reply to it. Pure functions: profile_avatars.cpp sends and stores.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::profiles {

// 2 MiB, for the upload and the download alike; the page's message says "2 MB".
inline constexpr std::size_t kMaxAvatarBytes = 2'097'152;

// The canonical upload type of a Content-Type: the part before ";", trimmed and lower-cased,
// when it is exactly image/png, image/jpeg or image/webp. Anything else (image/jpg included)
// fails with "Choose a PNG, JPEG, or WebP image". The file name never decides the type.
Result<std::string> avatar_content_type(std::string_view content_type);

// The canonical type of an image about to be uploaded, checked in this order: empty ("Choose a
// non-empty profile image"), over 2 MiB ("Profile images must be 2 MB or smaller"), the declared
// type (avatar_content_type), then whether the bytes begin as that type does ("The chosen file is
// not a PNG image", JPEG or WebP).
Result<std::string> checked_upload_type(std::string_view content_type, std::vector<std::uint8_t> const& bytes);

// One multipart/form-data body with the single part "file".
struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};
MultipartBody multipart_file_body(std::string_view file_name, std::string_view part_type,
                                  std::vector<std::uint8_t> const& bytes);

// POST /users/me/avatar's answer: {"data": {"avatar_url": ...}}, the new reference.
Result<std::string> read_avatar_uploaded_reply(std::string_view body);

// The vendor's picture as "data:image/png;base64,...". Only a Content-Type of exactly image/png
// (parameters allowed, tab and visible ASCII only) is taken ("Avatar download returned an
// unexpected content type"), and only a body of 1 to 2 MiB ("... returned an invalid image size").
Result<std::string> avatar_download_data_url(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace tavro::profiles
