#include "profiles/avatar_checks.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "profiles/vendor_profile_records.hpp"

namespace tavro {

namespace profiles {
namespace {
struct AvatarUploadedWire {
    std::string avatar_url;
};
}  // namespace
}  // namespace profiles

template <>
struct JsonRead<profiles::AvatarUploadedWire> {
    static Result<profiles::AvatarUploadedWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct AvatarUploadedWire");
        profiles::AvatarUploadedWire uploaded{.avatar_url = object.required<std::string>("avatar_url")};
        return object.finish(std::move(uploaded));
    }
};

namespace profiles {
namespace {

constexpr std::array<std::string_view, 3> kUploadTypes{"image/png", "image/jpeg", "image/webp"};
constexpr std::string_view kDownloadType = "image/png";

bool starts_with(std::vector<std::uint8_t> const& bytes, std::size_t offset, std::string_view magic) {
    if (bytes.size() < offset + magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
        if (bytes[offset + i] != static_cast<unsigned char>(magic[i])) return false;
    }
    return true;
}

// The page takes the type from the file's name, so a renamed file would reach the vendor under a
// type it is not. The signatures are those of the three formats' own specifications.
Result<void> check_image_signature(std::string_view canonical_type, std::vector<std::uint8_t> const& bytes) {
    using namespace std::string_view_literals;
    bool matches = false;
    std::string_view name;
    if (canonical_type == "image/png") {
        name = "PNG";
        matches = starts_with(bytes, 0, "\x89PNG\r\n\x1a\n"sv);
    } else if (canonical_type == "image/jpeg") {
        name = "JPEG";
        matches = starts_with(bytes, 0, "\xff\xd8\xff"sv);
    } else {
        name = "WebP";
        matches = starts_with(bytes, 0, "RIFF"sv) && starts_with(bytes, 8, "WEBP"sv);
    }
    if (!matches) return fail(ErrorKind::InvalidInput, fmt::format("The chosen file is not a {} image", name));
    return {};
}

// A header value with bytes outside tab and visible ASCII is not trusted as a type at all.
std::string_view visible_ascii_or_empty(std::optional<std::string_view> value) {
    if (!value) return {};
    for (unsigned char const c : *value) {
        if (c != '\t' && (c < 32 || c > 126)) return {};
    }
    return *value;
}

// Quotes and line breaks in a quoted multipart parameter are percent-encoded, as browsers do,
// so a file name cannot end the header early.
std::string quoted_parameter(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char const c : value) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

Result<std::string> avatar_content_type(std::string_view content_type) {
    std::string type = unicode::trim(content_type.substr(0, content_type.find(';')));
    for (char& c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view const accepted : kUploadTypes) {
        if (type == accepted) return std::string(accepted);
    }
    return fail(ErrorKind::InvalidInput, "Choose a PNG, JPEG, or WebP image");
}

Result<std::string> checked_upload_type(std::string_view content_type, std::vector<std::uint8_t> const& bytes) {
    if (bytes.empty()) return fail(ErrorKind::InvalidInput, "Choose a non-empty profile image");
    if (bytes.size() > kMaxAvatarBytes) return fail(ErrorKind::InvalidInput, "Profile images must be 2 MB or smaller");
    auto type = TRY(avatar_content_type(content_type));
    TRY(check_image_signature(type, bytes));
    return type;
}

MultipartBody multipart_file_body(std::string_view file_name, std::string_view part_type,
                                  std::vector<std::uint8_t> const& bytes) {
    // A random boundary: the image bytes could hold any fixed one.
    std::string const boundary = "------------------------" + uuid_v4().to_simple_string();
    MultipartBody multipart;
    multipart.content_type = "multipart/form-data; boundary=" + boundary;
    multipart.body.reserve(bytes.size() + 256);
    multipart.body += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", boundary,
        quoted_parameter(file_name), part_type);
    multipart.body.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    multipart.body += fmt::format("\r\n--{}--\r\n", boundary);
    return multipart;
}

Result<std::string> read_avatar_uploaded_reply(std::string_view body) {
    auto uploaded = TRY(read_text<DataEnvelope<AvatarUploadedWire>>(body));
    return std::move(uploaded.data.avatar_url);
}

Result<std::string> avatar_download_data_url(std::optional<std::string_view> content_type, std::string_view body) {
    // Strict on purpose: the result is shown as a PNG whatever it holds, so nothing is guessed.
    std::string_view const type = visible_ascii_or_empty(content_type);
    if (type.substr(0, type.find(';')) != kDownloadType) {
        return fail(ErrorKind::InvalidInput, "Avatar download returned an unexpected content type");
    }
    if (body.empty() || body.size() > kMaxAvatarBytes) {
        return fail(ErrorKind::InvalidInput, "Avatar download returned an invalid image size");
    }
    return fmt::format("data:image/png;base64,{}", base64_encode(body));
}

}  // namespace profiles
}  // namespace tavro
