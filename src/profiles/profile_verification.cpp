#include "profiles/profile_verification.hpp"

#include <cctype>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

namespace asio = boost::asio;

namespace tavro {

namespace profiles {
namespace {

http::Request bearer_get(std::string url, std::string const& token) {
    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", token), http::Sensitive::Yes});
    return request;
}

Result<http::HttpClient*> make_verification_client(AppHandle& app, std::unique_ptr<http::HttpClient>& owner) {
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) return fail(std::move(created).error());
    owner = std::move(*created);
    return owner.get();
}

}  // namespace

nlohmann::ordered_json to_json(VerifiedProfileSession const& session) {
    nlohmann::ordered_json workspaces = nlohmann::ordered_json::array();
    for (auto const& workspace : session.workspaces) {
        workspaces.push_back(nlohmann::ordered_json{
            {"id", workspace.id}, {"name", workspace.name}, {"isPersonal", workspace.is_personal}});
    }
    nlohmann::ordered_json json;
    json["userId"] = session.user_id;
    json["email"] = session.email;
    json["name"] = session.name;
    json["avatarUrl"] = session.avatar_url ? nlohmann::ordered_json(*session.avatar_url) : nullptr;
    json["workspaces"] = std::move(workspaces);
    return json;
}

std::string vorn_error(std::string_view label, http::Response const& response) {
    return vendor_error_text(label, response.status, response.header("Content-Type").value_or(""), response.body);
}

Result<nlohmann::ordered_json> remote_profile_update_body(std::optional<std::string> const& display_name,
                                                          bool clear_avatar) {
    std::optional<std::string> name;
    if (display_name) {
        name = unicode::trim(*display_name);
        if (name->empty()) return fail(ErrorKind::InvalidInput, "Display name must not be blank");
    } else if (!clear_avatar) {
        return fail(ErrorKind::InvalidInput, "No profile changes were provided");
    }
    // Sorted keys, as the vendor's own clients send them.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (clear_avatar) body["avatar_url"] = nullptr;
    if (name) body["name"] = std::move(*name);
    return body;
}

asio::awaitable<Result<VerifiedProfileSession>> verify_session(http::HttpClient& client, std::string api_base,
                                                               std::string access_token) {
    if (unicode::is_blank(access_token)) {
        co_return fail(ErrorKind::InvalidInput, "Account verification omitted the access token");
    }
    using namespace asio::experimental::awaitable_operators;
    // Both are awaited before either is judged, so the account's fault is the one reported even
    // when the workspace request fails first.
    auto [account_sent, workspaces_sent] =
        co_await (client.send(bearer_get(api_base + "/auth/me", access_token)) &&
                  client.send(bearer_get(api_base + "/users/me/organizations", access_token)));
    if (!account_sent) {
        co_return fail(account_sent.error().kind,
                       fmt::format("Account verification failed: {}", account_sent.error().message));
    }
    if (!workspaces_sent) {
        co_return fail(workspaces_sent.error().kind,
                       fmt::format("Workspace membership verification failed: {}", workspaces_sent.error().message));
    }
    if (!http::is_success(account_sent->status)) {
        co_return fail(ErrorKind::Http,
                       fmt::format("Account verification failed (HTTP {})", http::status_text(account_sent->status)));
    }
    if (!http::is_success(workspaces_sent->status)) {
        co_return fail(ErrorKind::Http, fmt::format("Workspace membership verification failed (HTTP {})",
                                                    http::status_text(workspaces_sent->status)));
    }
    auto account = read_account_reply(account_sent->body);
    if (!account) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Account verification response was invalid: {}", account.error().message));
    }
    auto workspaces = read_workspaces_reply(workspaces_sent->body);
    if (!workspaces) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Workspace membership response was invalid: {}", workspaces.error().message));
    }
    if (workspaces->empty()) co_return fail(ErrorKind::NotFound, "This account has no available workspaces");

    VerifiedUserWire& user = *account;
    VerifiedProfileSession session{.user_id = std::move(user.id),
                                   .email = std::move(user.email),
                                   .name = std::move(user.name),
                                   .avatar_url = std::move(user.avatar_url),
                                   .workspaces = {}};
    for (auto& organization : *workspaces) {
        session.workspaces.push_back({.id = std::move(organization.id),
                                      .name = std::move(organization.name),
                                      .is_personal = organization.is_personal});
    }
    co_return session;
}

asio::awaitable<Result<Profile>> update_remote_profile(AppHandle& app, database::DbPool& pool, http::HttpClient& client,
                                                       std::string api_base, std::string profile_id,
                                                       std::optional<std::string> display_name, bool clear_avatar,
                                                       Clock const& clock) {
    auto built = remote_profile_update_body(display_name, clear_avatar);
    auto body = CO_TRY(std::move(built));
    auto build = [url = api_base + "/users/me", text = body.dump()] {
        http::Request request;
        request.method = "PATCH";
        request.url = url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = text;
        return request;
    };
    auto sent = co_await auth::authenticated_request(app, client, profile_id, std::move(build));
    auto response = CO_TRY(std::move(sent));
    if (!http::is_success(response.status)) co_return fail(ErrorKind::Http, vorn_error("Profile update", response));

    auto updated = read_profile_updated_reply(response.body);
    if (!updated) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Profile update response was invalid: {}", updated.error().message));
    }
    auto now_read = now_unix_seconds(clock);
    auto const now = CO_TRY(std::move(now_read));
    VerifiedUserWire const& user = *updated;
    // The vendor's answer, not what was sent: it may normalise the name.
    // On the blocking pool: the connection may wait seconds behind a checkpoint or another job.
    auto syncing = database::run_db(app.runtime().blocking_executor(), pool, [&](database::Db& db) {
        return sync_account_profile(db, profile_id, user.name, AvatarChange{.url = user.avatar_url, .updated_at = now});
    });
    auto synced = co_await std::move(syncing);
    auto profile = CO_TRY(std::move(synced));
    // The audit log is file I/O under a process-wide lock: not on a run-time thread.
    auto auditing = run_blocking(app.runtime(), [&app, &profile_id] {
        return identity_audit::append(app, profile_id, "account_profile_updated", "Vorn user profile");
    });
    (void)co_await std::move(auditing);
    (void)app.events().emit(kProfilesChangedEvent, nlohmann::json(nullptr));
    co_return profile;
}

asio::awaitable<Result<nlohmann::ordered_json>> profiles_verify_session_command(AppHandle& app,
                                                                                std::string access_token) {
    std::unique_ptr<http::HttpClient> owner;
    auto client = CO_TRY(make_verification_client(app, owner));
    auto verified = co_await verify_session(*client, vendor_api_origin(), std::move(access_token));
    auto session = CO_TRY(std::move(verified));
    co_return to_json(session);
}

asio::awaitable<Result<nlohmann::ordered_json>> profiles_update_remote_profile_command(
    AppHandle& app, std::string profile_id, std::optional<std::string> display_name, bool clear_avatar) {
    auto pool = CO_TRY(app.states().get<database::DbPool>());
    std::unique_ptr<http::HttpClient> owner;
    auto client = CO_TRY(make_verification_client(app, owner));
    auto updated = co_await update_remote_profile(app, *pool, *client, vendor_api_origin(), std::move(profile_id),
                                                  std::move(display_name), clear_avatar, system_clock());
    auto profile = CO_TRY(std::move(updated));
    co_return to_json(profile);
}

}  // namespace profiles
}  // namespace tavro
