#include "auth/mcp_oauth.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_store.hpp"

namespace asio = boost::asio;

namespace tavro {
template <>
struct JsonRead<mcp_oauth::TokenResponse> {
    static Result<mcp_oauth::TokenResponse> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct TokenResponse");
        auto access = object.required<std::string>("access_token");
        auto expires_in = object.optional_or<std::int64_t>("expires_in", 0);
        auto refresh = object.optional<std::string>("refresh_token");
        TRY(object.finish());
        mcp_oauth::TokenResponse response{Secret::take(access), expires_in, std::nullopt};
        if (refresh) response.refresh_token = Secret::take(*refresh);
        return response;
    }
};
}  // namespace tavro

namespace tavro::mcp_oauth {

namespace {

log::Logger& mcp_oauth_log() {
    static auto& instance = log::get("mcp_oauth");
    return instance;
}

// For the writes whose failure the caller has decided to drop.
template <class T>
void ignore_failure(Result<T> const&) {}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(AppHandle& app, F job) {
    auto done = co_await run_blocking(app.runtime(), std::move(job));
    co_return done;
}

// A token that is missing, unreadable or only white space is no token.
Result<std::optional<Secret>> read_slot(AppHandle const& app, std::string_view profile_id, ProfileCredentialKind kind) {
    auto read = credential_store::get_profile_credential(app, profile_id, kind);
    if (!read) return std::optional<Secret>();
    std::optional<Secret>& token = *read;
    if (!token.has_value() || unicode::is_blank(token->expose())) return std::optional<Secret>();
    return read;
}

asio::awaitable<std::optional<Secret>> read_token(AppHandle& app, std::string const& profile_id,
                                                  ProfileCredentialKind kind) {
    auto read = co_await blocking(app, [&] { return read_slot(app, profile_id, kind); });
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
}

bool same_token(std::optional<Secret> const& left, std::optional<Secret> const& right) {
    if (left.has_value() != right.has_value()) return false;
    return !left || *left == *right;
}

// Decimal with an optional sign, within the signed 64-bit range; anything else is no expiry.
std::optional<std::int64_t> parse_expiry(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The transport error's text without "for url (…)": the URL is the service's and says nothing new.
std::string without_url(std::string message) {
    auto const start = message.find(" for url (");
    if (start == std::string::npos) return message;
    auto const end = message.find(')', start);
    if (end == std::string::npos) return message;
    message.erase(start, end + 1 - start);
    return message;
}

// One lock per profile, made on first use and kept (profiles on one device are few).
AsyncMutex& profile_lock(std::string const& profile_id) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<AsyncMutex>, std::less<>> locks;
    std::lock_guard lock(mutex);
    auto& slot = locks[profile_id];
    if (!slot) slot = std::make_unique<AsyncMutex>();
    return *slot;
}

struct TokenExchange {
    int status = 0;
    std::string body;
};

asio::awaitable<Result<TokenExchange>> post_token_form(http::HttpClient& client, std::string const& client_id,
                                                       Secret const& refresh_token,
                                                       std::chrono::milliseconds time_limit) {
    http::Request request;
    request.method = "POST";
    request.url = hosted_mcp_origin() + "/token";
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    // The form carries the refresh token: it is only ever sent, never logged.
    request.body = fmt::format("grant_type=refresh_token&client_id={}&refresh_token={}",
                               auth::percent_encode(client_id), auth::percent_encode(refresh_token.expose()));
    request.timeout_ms = time_limit.count();
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return fail(std::move(sent).error());
    co_return TokenExchange{sent->status, std::move(sent->body)};
}

// Under the profile's lock.
asio::awaitable<std::optional<Secret>> refresh_locked(AppHandle& app, http::HttpClient& client,
                                                      std::string const& profile_id,
                                                      std::optional<Secret> const& seen_before_waiting,
                                                      Clock const& clock, std::chrono::milliseconds time_limit) {
    auto refresh_token = co_await read_token(app, profile_id, ProfileCredentialKind::McpRefreshToken);
    if (!refresh_token) co_return std::nullopt;
    if (!same_token(refresh_token, seen_before_waiting)) {
        // Another refresh of this profile finished while we waited: use what it stored.
        auto stored = co_await read_token(app, profile_id, ProfileCredentialKind::McpAccessToken);
        if (stored) co_return std::move(stored);
    }
    auto client_id_read = co_await blocking(
        app, [&]() -> Result<std::optional<std::string>> { return read_json_string(app, client_id_key(profile_id)); });
    std::optional<std::string> client_id = client_id_read ? std::move(*client_id_read) : std::nullopt;
    if (!client_id || unicode::is_blank(*client_id)) co_return std::nullopt;

    auto posted = co_await post_token_form(client, *client_id, *refresh_token, time_limit);
    if (!posted) {
        mcp_oauth_log().warn("[McpOAuth] Hosted MCP token refresh unreachable for profile {}: {}", profile_id,
                             without_url(posted.error().message));
        co_return std::nullopt;
    }
    if (posted->status < 200 || posted->status > 299) {
        std::string const status = http::status_text(posted->status);
        if (!refresh_definitively_rejected(posted->status, posted->body)) {
            mcp_oauth_log().warn(
                "[McpOAuth] Hosted MCP token refresh failed transiently for profile {} ({}); keeping the sign-in",
                profile_id, status);
            co_return std::nullopt;
        }
        auto now_stored = co_await read_token(app, profile_id, ProfileCredentialKind::McpRefreshToken);
        if (!same_token(now_stored, refresh_token)) {
            mcp_oauth_log().warn(
                "[McpOAuth] Hosted MCP refresh token of profile {} was replaced while it was refused ({}); "
                "keeping the new sign-in",
                profile_id, status);
            co_return std::nullopt;
        }
        mcp_oauth_log().warn("[McpOAuth] Hosted MCP refresh token rejected for profile {} ({}); sign-in required",
                             profile_id, status);
        auto cleared = co_await blocking(app, [&]() -> Result<void> {
            clear_tokens(app, profile_id);
            return {};
        });
        (void)cleared;
        co_return std::nullopt;
    }

    auto reply = read_token_response(posted->body);
    if (!reply || unicode::is_blank(reply->access_token.expose())) co_return std::nullopt;
    auto const expiry = expiry_after(now_ms(clock), reply->expires_in);
    auto written = co_await blocking(app, [&]() -> Result<void> {
        // Each write stands alone: a failed one must not hide the token the caller needs now.
        ignore_failure(credential_store::store_profile_credential(
            app, profile_id, ProfileCredentialKind::McpAccessToken, reply->access_token));
        if (reply->refresh_token && !unicode::is_blank(reply->refresh_token->expose())) {
            ignore_failure(credential_store::store_profile_credential(
                app, profile_id, ProfileCredentialKind::McpRefreshToken, *reply->refresh_token));
        }
        ignore_failure(write_json_string(app, expiry_key(profile_id), std::to_string(expiry)));
        return {};
    });
    (void)written;
    co_return std::move(reply->access_token);
}

}  // namespace

std::string client_id_key(std::string_view profile_id) { return fmt::format("mcp_client_id:{}", profile_id); }
std::string expiry_key(std::string_view profile_id) { return fmt::format("mcp_token_expiry:{}", profile_id); }

std::optional<std::string> read_json_string(AppHandle const& app, std::string_view key) {
    auto store = app.stores().open(kStoreName);
    if (!store) return std::nullopt;
    auto value = (*store)->get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Result<void> write_json_string(AppHandle const& app, std::string_view key, std::string_view value) {
    auto store = TRY(app.stores().open(kStoreName));
    store->set(std::string(key), nlohmann::json(std::string(value)));
    return store->save();
}

void clear_tokens(AppHandle const& app, std::string_view profile_id) {
    for (auto kind : {ProfileCredentialKind::McpAccessToken, ProfileCredentialKind::McpRefreshToken}) {
        auto descriptor = CredentialDescriptor::profile(profile_id, kind);
        if (descriptor) ignore_failure(credential_store::remove(app, *descriptor));
    }
    ignore_failure(write_json_string(app, expiry_key(profile_id), ""));
}

bool refresh_definitively_rejected(int status, std::string_view body) {
    if (status == 401) return true;
    if (status != 400) return false;
    auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto const error = parsed.find("error");
    return error != parsed.end() && error->is_string() && error->get<std::string>() == "invalid_grant";
}

std::int64_t now_ms(Clock const& clock) {
    auto const now = clock.now_ms();
    return now < 0 ? 0 : now;
}

std::int64_t expiry_after(std::int64_t now, std::int64_t expires_in_seconds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t const seconds = expires_in_seconds < 1 ? 0 : expires_in_seconds;
    if (seconds > kMax / 1000) return kMax;
    std::int64_t const added = seconds * 1000;
    if (now > kMax - added) return kMax;
    return now + added;
}

Result<TokenResponse> read_token_response(std::string_view body) { return read_text<TokenResponse>(body); }

asio::awaitable<std::optional<Secret>> current_access_token(AppHandle& app, std::string profile_id,
                                                            http::HttpClient& client, Clock const& clock) {
    auto stored = co_await read_token(app, profile_id, ProfileCredentialKind::McpAccessToken);
    if (stored) {
        auto expiry_text = co_await blocking(
            app, [&]() -> Result<std::optional<std::string>> { return read_json_string(app, expiry_key(profile_id)); });
        std::optional<std::string> const text = expiry_text ? std::move(*expiry_text) : std::nullopt;
        std::optional<std::int64_t> expiry;
        if (text) expiry = parse_expiry(*text);
        if (!expiry) co_return std::move(stored);
        // Compared as "now < expiry - margin" without overflowing at the bottom of the range.
        if (now_ms(clock) < *expiry && *expiry - now_ms(clock) > kExpiryMarginMs) co_return std::move(stored);
    }
    co_return co_await refresh(app, client, std::move(profile_id), clock);
}

asio::awaitable<std::optional<Secret>> refresh(AppHandle& app, http::HttpClient& client, std::string profile_id,
                                               Clock const& clock, std::chrono::milliseconds time_limit) {
    auto seen = co_await read_token(app, profile_id, ProfileCredentialKind::McpRefreshToken);
    if (!seen) co_return std::nullopt;
    auto guard = co_await profile_lock(profile_id).lock();
    co_return co_await refresh_locked(app, client, profile_id, seen, clock, time_limit);
}

asio::awaitable<std::optional<Secret>> replace_refused_access_token(AppHandle& app, http::HttpClient& client,
                                                                    std::string profile_id, Secret refused,
                                                                    Clock const& clock) {
    auto stored = co_await read_token(app, profile_id, ProfileCredentialKind::McpAccessToken);
    if (!stored || !(*stored == refused)) {
        auto current = current_access_token(app, std::move(profile_id), client, clock);
        co_return co_await std::move(current);
    }
    mcp_oauth_log().warn("[McpOAuth] Tavro refused the Hosted MCP sign-in for profile {}; dropping it", profile_id);
    auto dropped = blocking(app, [&]() -> Result<void> {
        auto descriptor = CredentialDescriptor::profile(profile_id, ProfileCredentialKind::McpAccessToken);
        if (descriptor) ignore_failure(credential_store::remove(app, *descriptor));
        ignore_failure(write_json_string(app, expiry_key(profile_id), ""));
        return {};
    });
    co_await std::move(dropped);
    auto refreshed = refresh(app, client, std::move(profile_id), clock);
    co_return co_await std::move(refreshed);
}

#ifdef TAVRO_TEST_BUILD
std::size_t refresh_waiters_for_testing(std::string_view profile_id) {
    return profile_lock(std::string(profile_id)).waiter_count();
}
#endif

}  // namespace tavro::mcp_oauth
