#include "profiles/profile_verification.hpp"

#include <cctype>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/ascii.hpp"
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

struct VerifiedUserWire {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> avatar_url;
};

struct VerifiedOrganizationWire {
    std::string id;
    std::string name;
    bool is_personal = false;
};

struct ProfileUpdatedWire {
    VerifiedUserWire user;
};

}  // namespace
}  // namespace profiles

template <>
struct JsonRead<profiles::VerifiedUserWire> {
    static Result<profiles::VerifiedUserWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct VerifiedUserWire");
        profiles::VerifiedUserWire user{.id = object.required<std::string>("id"),
                                        .email = object.required<std::string>("email"),
                                        .name = object.required<std::string>("name"),
                                        .avatar_url = object.optional<std::string>("avatar_url")};
        return object.finish(std::move(user));
    }
};

template <>
struct JsonRead<profiles::VerifiedOrganizationWire> {
    static Result<profiles::VerifiedOrganizationWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct VerifiedOrganizationWire");
        profiles::VerifiedOrganizationWire organization{.id = object.required<std::string>("id"),
                                                        .name = object.required<std::string>("name"),
                                                        .is_personal = object.required<bool>("is_personal")};
        return object.finish(std::move(organization));
    }
};

template <>
struct JsonRead<profiles::ProfileUpdatedWire> {
    static Result<profiles::ProfileUpdatedWire> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ProfileUpdatedWire");
        profiles::ProfileUpdatedWire updated{.user = object.required<profiles::VerifiedUserWire>("user")};
        return object.finish(std::move(updated));
    }
};

namespace profiles {
namespace {

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none is named.
std::string charset_of(std::string_view content_type) {
    std::string const lower = ascii_lower(content_type);
    std::size_t at = lower.find(';');
    while (at != std::string::npos) {
        std::size_t const next = lower.find(';', at + 1);
        std::string parameter = unicode::trim(std::string_view(lower).substr(at + 1, next - at - 1));
        if (parameter.starts_with("charset=")) {
            std::string value = unicode::trim(std::string_view(parameter).substr(8));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        at = next;
    }
    return {};
}

// Latin-1 maps each byte to the code point of the same number; everything else is read as
// UTF-8, which also covers ASCII. An unknown charset falls back to UTF-8 rather than losing the
// vendor's explanation.
std::string decode_body(std::string_view body, std::string_view content_type) {
    std::string const charset = charset_of(content_type);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "windows-1252") {
        std::string text;
        text.reserve(body.size());
        for (unsigned char const byte : body) {
            if (byte < 0x80) {
                text.push_back(static_cast<char>(byte));
            } else {
                text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
                text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
            }
        }
        return text;
    }
    return unicode::to_valid_utf8(body);
}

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
    std::string const status = http::status_text(response.status);
    std::string const content_type(response.header("Content-Type").value_or(""));
    std::string const text = unicode::trim(decode_body(response.body, content_type));
    if (text.empty()) return fmt::format("{} failed (HTTP {})", label, status);
    return fmt::format("{} failed (HTTP {}): {}", label, status, unicode::cut_to_scalars(text, kVendorErrorBodyLimit));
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
    auto account = read_text<DataEnvelope<VerifiedUserWire>>(account_sent->body);
    if (!account) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Account verification response was invalid: {}", account.error().message));
    }
    auto workspaces = read_text<DataEnvelope<std::vector<VerifiedOrganizationWire>>>(workspaces_sent->body);
    if (!workspaces) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Workspace membership response was invalid: {}", workspaces.error().message));
    }
    if (workspaces->data.empty()) co_return fail(ErrorKind::NotFound, "This account has no available workspaces");

    VerifiedUserWire& user = account->data;
    VerifiedProfileSession session{.user_id = std::move(user.id),
                                   .email = std::move(user.email),
                                   .name = std::move(user.name),
                                   .avatar_url = std::move(user.avatar_url),
                                   .workspaces = {}};
    for (auto& organization : workspaces->data) {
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

    auto updated = read_text<DataEnvelope<ProfileUpdatedWire>>(response.body);
    if (!updated) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Profile update response was invalid: {}", updated.error().message));
    }
    auto now_read = now_unix_seconds(clock);
    auto const now = CO_TRY(std::move(now_read));
    VerifiedUserWire const& user = updated->data.user;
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
