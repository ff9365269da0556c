#include "profiles/profile_avatars.hpp"

#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "profiles/profile_verification.hpp"

namespace asio = boost::asio;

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

Result<http::HttpClient*> make_client(AppHandle& app, std::unique_ptr<http::HttpClient>& owner) {
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) return fail(std::move(created).error());
    owner = std::move(*created);
    return owner.get();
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

asio::awaitable<Result<Profile>> upload_avatar(AppHandle& app, database::DbPool& pool, http::HttpClient& client,
                                               std::string api_base, std::string profile_id, std::string file_name,
                                               std::string content_type, std::vector<std::uint8_t> bytes,
                                               Clock const& clock) {
    if (bytes.empty()) co_return fail(ErrorKind::InvalidInput, "Choose a non-empty profile image");
    if (bytes.size() > kMaxAvatarBytes)
        co_return fail(ErrorKind::InvalidInput, "Profile images must be 2 MB or smaller");
    auto typed = avatar_content_type(content_type);
    auto part_type = CO_TRY(std::move(typed));
    auto signed_as = check_image_signature(part_type, bytes);
    CO_TRY(std::move(signed_as));
    if (unicode::is_blank(file_name)) file_name = kDefaultAvatarFileName;

    // A sent body cannot be sent again, so each attempt encodes its own from the one shared copy.
    auto image = std::make_shared<std::vector<std::uint8_t> const>(std::move(bytes));
    auto build = [url = api_base + "/users/me/avatar", image, file_name, part_type] {
        MultipartBody multipart = multipart_file_body(file_name, part_type, *image);
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back({"Content-Type", std::move(multipart.content_type)});
        request.body = std::move(multipart.body);
        return request;
    };
    auto sent = co_await auth::authenticated_request(app, client, profile_id, std::move(build));
    auto response = CO_TRY(std::move(sent));
    if (!http::is_success(response.status)) co_return fail(ErrorKind::Http, vorn_error("Avatar upload", response));

    auto uploaded = read_text<DataEnvelope<AvatarUploadedWire>>(response.body);
    if (!uploaded) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Avatar upload response was invalid: {}", uploaded.error().message));
    }
    auto now_read = now_unix_seconds(clock);
    auto const now = CO_TRY(std::move(now_read));
    // On the blocking pool: the connection may wait seconds behind a checkpoint or another job.
    auto syncing = database::run_db(app.runtime().blocking_executor(), pool, [&](database::Db& db) {
        return sync_account_profile(db, profile_id, std::nullopt,
                                    AvatarChange{.url = std::move(uploaded->data.avatar_url), .updated_at = now});
    });
    auto synced = co_await std::move(syncing);
    auto profile = CO_TRY(std::move(synced));
    // The audit log is file I/O under a process-wide lock: not on a run-time thread.
    auto auditing = run_blocking(app.runtime(), [&app, &profile_id] {
        return identity_audit::append(app, profile_id, "profile_avatar_updated", "Vorn profile media");
    });
    (void)co_await std::move(auditing);
    (void)app.events().emit(kProfilesChangedEvent, nlohmann::json(nullptr));
    co_return profile;
}

asio::awaitable<Result<std::optional<std::string>>> avatar_data_url(AppHandle& app, http::HttpClient& client,
                                                                    std::string api_base, std::string profile_id) {
    auto build = [url = api_base + "/users/me/avatar"] {
        http::Request request;
        request.method = "GET";
        request.url = url;
        return request;
    };
    auto sent = co_await auth::authenticated_request(app, client, std::move(profile_id), std::move(build));
    auto response = CO_TRY(std::move(sent));
    if (response.status == 404) co_return std::optional<std::string>{};
    if (!http::is_success(response.status)) co_return fail(ErrorKind::Http, vorn_error("Avatar download", response));

    // Strict on purpose: the result is shown as a PNG whatever it holds, so nothing is guessed.
    std::string_view const type = visible_ascii_or_empty(response.header("Content-Type"));
    if (type.substr(0, type.find(';')) != kDownloadType) {
        co_return fail(ErrorKind::InvalidInput, "Avatar download returned an unexpected content type");
    }
    if (response.body.empty() || response.body.size() > kMaxAvatarBytes) {
        co_return fail(ErrorKind::InvalidInput, "Avatar download returned an invalid image size");
    }
    co_return fmt::format("data:image/png;base64,{}", base64_encode(std::string_view(response.body)));
}

asio::awaitable<Result<nlohmann::ordered_json>> profiles_upload_avatar_command(AppHandle& app, std::string profile_id,
                                                                               std::string file_name,
                                                                               std::string content_type,
                                                                               std::vector<std::uint8_t> bytes) {
    auto pool = CO_TRY(app.states().get<database::DbPool>());
    std::unique_ptr<http::HttpClient> owner;
    auto client = CO_TRY(make_client(app, owner));
    auto uploaded =
        co_await upload_avatar(app, *pool, *client, vendor_api_origin(), std::move(profile_id), std::move(file_name),
                               std::move(content_type), std::move(bytes), system_clock());
    auto profile = CO_TRY(std::move(uploaded));
    co_return to_json(profile);
}

asio::awaitable<Result<nlohmann::ordered_json>> profiles_get_avatar_data_url_command(AppHandle& app,
                                                                                     std::string profile_id) {
    std::unique_ptr<http::HttpClient> owner;
    auto client = CO_TRY(make_client(app, owner));
    auto fetched = co_await avatar_data_url(app, *client, vendor_api_origin(), std::move(profile_id));
    auto url = CO_TRY(std::move(fetched));
    if (!url) co_return nlohmann::ordered_json(nullptr);
    co_return nlohmann::ordered_json(std::move(*url));
}

}  // namespace profiles
}  // namespace tavro
