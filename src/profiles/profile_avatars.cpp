#include "profiles/profile_avatars.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "profiles/profile_verification.hpp"

namespace asio = boost::asio;

namespace tavro {

namespace profiles {
namespace {

Result<http::HttpClient*> make_client(AppHandle& app, std::unique_ptr<http::HttpClient>& owner) {
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) return fail(std::move(created).error());
    owner = std::move(*created);
    return owner.get();
}

}  // namespace

asio::awaitable<Result<Profile>> upload_avatar(AppHandle& app, database::DbPool& pool, http::HttpClient& client,
                                               std::string api_base, std::string profile_id, std::string file_name,
                                               std::string content_type, std::vector<std::uint8_t> bytes,
                                               Clock const& clock) {
    auto typed = checked_upload_type(content_type, bytes);
    auto part_type = CO_TRY(std::move(typed));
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

    auto uploaded = read_avatar_uploaded_reply(response.body);
    if (!uploaded) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Avatar upload response was invalid: {}", uploaded.error().message));
    }
    auto now_read = now_unix_seconds(clock);
    auto const now = CO_TRY(std::move(now_read));
    // On the blocking pool: the connection may wait seconds behind a checkpoint or another job.
    auto syncing = database::run_db(app.runtime().blocking_executor(), pool, [&](database::Db& db) {
        return sync_account_profile(db, profile_id, std::nullopt,
                                    AvatarChange{.url = std::move(*uploaded), .updated_at = now});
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

    auto url = avatar_download_data_url(response.header("Content-Type"), response.body);
    if (!url) co_return fail(std::move(url).error());
    co_return std::optional<std::string>(std::move(*url));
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
