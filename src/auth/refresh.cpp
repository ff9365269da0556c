#include "auth/refresh.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "database/active_profile.hpp"

namespace asio = boost::asio;

namespace tavro::auth {

VaultSessionClearing::~VaultSessionClearing() = default;

namespace {

log::Logger& refresh_log() {
    static auto& instance = log::get("auth");
    return instance;
}

std::atomic<std::int64_t> g_time_limit_ms{kRefreshTimeLimit.count()};

Scope scope_of(std::optional<std::string> const& profile_id) {
    if (!profile_id) return std::nullopt;
    return std::string_view(*profile_id);
}

// Absent equals only absent; present tokens compare byte for byte.
bool same_token(std::optional<Secret> const& left, std::optional<Secret> const& right) {
    if (left.has_value() != right.has_value()) return false;
    return !left || *left == *right;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(AppHandle& app, F job) {
    auto done = co_await run_blocking(app.runtime(), std::move(job));
    co_return done;
}

asio::awaitable<Result<std::optional<Secret>>> read_refresh_token(AppHandle& app, Scope scope) {
    co_return co_await blocking(app, [&] { return get_scoped_refresh_token(app, scope); });
}

#ifdef TAVRO_TEST_BUILD
std::mutex g_hook_mutex;
std::function<void()> g_before_access_read;
void before_access_read() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_access_read;
    }
    if (hook) hook();
}
#else
void before_access_read() {}
#endif

// Any failure, "No access token in OS credential store" included, counts as no access token.
asio::awaitable<std::optional<Secret>> read_access_token(AppHandle& app, Scope scope) {
    auto token = co_await blocking(app, [&] {
        before_access_read();
        return get_scoped_access_token(app, scope);
    });
    if (!token) co_return std::nullopt;
    co_return std::optional<Secret>(std::move(*token));
}

nlohmann::json profile_json(std::optional<std::string> const& profile_id) {
    return profile_id ? nlohmann::json(*profile_id) : nlohmann::json(nullptr);
}

// Events are best effort: the page may have no window yet.
void emit(AppHandle& app, std::string_view event, nlohmann::json const& payload) {
    auto const delivered = app.events().emit(event, payload);
    if (!delivered) refresh_log().debug("[auth] Event {} not delivered: {}", event, delivered.error().message);
}

asio::awaitable<void> clear_vault_session(AppHandle& app, std::optional<std::string> const& profile_id) {
    if (!app.has_states()) co_return;
    auto vault = app.states().get<VaultSessionClearing>();
    if (!vault) co_return;
    co_await (*vault)->clear_session(profile_id);
}

// The two sign-outs: tokens first (a failure must not keep the session alive), then the vault.
asio::awaitable<void> sign_out(AppHandle& app, std::optional<std::string> const& profile_id) {
    Scope const scope = scope_of(profile_id);
    auto cleared = co_await blocking(app, [&] { return clear_tokens(app, scope); });
    (void)cleared;
    co_await clear_vault_session(app, profile_id);
}

bool is_json_media_type(std::string_view content_type) {
    auto const end = content_type.find(';');
    std::string media(content_type.substr(0, end));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.pop_back();
    for (auto& c : media)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return media == "application/json" || media.ends_with("+json");
}

struct Exchange {
    http::ResponseHead head;
    Result<std::string> body;  // a failure here came after the head had arrived
};

// The refresh POST through a client of its own, so nothing of one refresh outlives it.
asio::awaitable<Result<Exchange>> post_refresh(Secret const& refresh_token) {
    auto executor = co_await asio::this_coro::executor;
    auto created = http::HttpClient::create(executor);
    if (!created)
        co_return fail(ErrorKind::Network, fmt::format("Token refresh network error: {}", created.error().message));
    auto client = std::move(*created);

    http::Request request;
    request.method = "POST";
    request.url = vendor_api_origin() + "/auth/refresh";
    request.headers.push_back({"Content-Type", "application/json"});
    // The body carries the refresh token: built here, sent, and never logged.
    request.body = nlohmann::json{{"refresh_token", refresh_token.expose()}}.dump();
    request.timeout_ms = g_time_limit_ms.load();

    auto opened = co_await client->open(std::move(request));
    if (!opened)
        co_return fail(ErrorKind::Network, fmt::format("Token refresh network error: {}", opened.error().message));
    Exchange exchange{opened->head(), std::string()};
    std::string body;
    while (true) {
        auto chunk = co_await opened->next_chunk();
        if (!chunk) {
            exchange.body = fail(std::move(chunk).error());
            co_return exchange;
        }
        std::optional<std::string>& bytes = *chunk;
        if (!bytes.has_value()) break;
        body.append(*bytes);
    }
    exchange.body = std::move(body);
    co_return exchange;
}

struct RefreshReply {
    Secret access_token;
    std::optional<Secret> refresh_token;
    std::optional<std::string> session_id;
};

std::optional<std::string> text_member(nlohmann::json const& object, char const* key) {
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;  // a wrong type counts as absent
    return found->get<std::string>();
}

Result<RefreshReply> read_refresh_reply(Exchange const& exchange) {
    if (!exchange.body)
        return fail(ErrorKind::Corrupt, fmt::format("Token refresh parse error: {}", exchange.body.error().message));
    if (auto type = exchange.head.header("Content-Type"); type && !is_json_media_type(*type)) {
        return fail(ErrorKind::Corrupt,
                    fmt::format("Token refresh parse error: expected a JSON body, got content type {}", *type));
    }
    auto parsed = parse_strict(*exchange.body);
    if (!parsed) return fail(ErrorKind::Corrupt, fmt::format("Token refresh parse error: {}", parsed.error().message));
    nlohmann::json const& root = parsed->root();
    auto const data = root.is_object() ? root.find("data") : root.end();
    if (!root.is_object() || data == root.end() || data->is_null()) {
        return fail(ErrorKind::Corrupt, "No data in refresh response");
    }
    // A "data" that is not an object has no members.
    static nlohmann::json const kEmpty = nlohmann::json::object();
    nlohmann::json const& members = data->is_object() ? *data : kEmpty;
    auto access = text_member(members, "access_token");
    if (!access) return fail(ErrorKind::Corrupt, "No access_token in refresh response");
    RefreshReply reply{Secret::take(*access), std::nullopt, text_member(members, "session_id")};
    if (auto refresh = text_member(members, "refresh_token")) reply.refresh_token = Secret::take(*refresh);
    return reply;
}

// Steps 3 to the end, with the lock held by the caller.
asio::awaitable<Result<Secret>> refresh_locked(AppHandle& app, std::optional<std::string> const& profile_id,
                                               std::optional<Secret> const& seen_before_waiting) {
    Scope const scope = scope_of(profile_id);
    auto current_read = co_await read_refresh_token(app, scope);
    auto current = CO_TRY(std::move(current_read));
    auto stored_access = co_await read_access_token(app, scope);

    if (!same_token(seen_before_waiting, current) && stored_access) {
        refresh_log().debug("[auth] Refresh token already rotated; reusing stored access token");
        co_return std::move(*stored_access);
    }
    if (!current) {
        co_await sign_out(app, profile_id);
        co_return fail(ErrorKind::Unauthorized, std::string(kNoRefreshTokenAvailable));
    }

    auto posted = co_await post_refresh(*current);
    auto exchange = CO_TRY(std::move(posted));
    int const status = exchange.head.status;

    if (status == 401) {
        auto after_read = co_await read_refresh_token(app, scope);
        auto after = CO_TRY(std::move(after_read));
        auto access_now = co_await read_access_token(app, scope);
        if (!same_token(after, current) && access_now) {
            refresh_log().debug("[auth] Refresh endpoint rejected stale refresh token after another refresh won");
            co_return std::move(*access_now);
        }
        co_await sign_out(app, profile_id);
        emit(app, kSessionExpiredEvent, nlohmann::json{{"profileId", profile_json(profile_id)}});
        co_return fail(ErrorKind::Unauthorized, std::string(kSessionExpiredMessage));
    }
    if (status < 200 || status > 299) {
        co_return fail(ErrorKind::Http, fmt::format("Token refresh failed: HTTP {}", http::status_text(status)));
    }

    auto reply = CO_TRY(read_refresh_reply(exchange));
    std::optional<std::string_view> session_id;
    if (reply.session_id) session_id = *reply.session_id;
    auto stored = co_await blocking(
        app, [&] { return store_tokens(app, scope, reply.access_token, reply.refresh_token, session_id); });
    CO_TRY(std::move(stored));

    emit(app, kTokenRefreshedEvent,
         nlohmann::json{{"profileId", profile_json(profile_id)},
                        {"sessionId", reply.session_id ? nlohmann::json(*reply.session_id) : nlohmann::json(nullptr)}});
    refresh_log().debug("[auth] Token refreshed successfully");
    co_return std::move(reply.access_token);
}

struct BearerLines {
    std::string_view missing;
    std::string_view unauthorized;
};

BearerLines bearer_lines(std::optional<std::string> const& profile_id) {
    if (profile_id) {
        return {"[auth] Profile access token missing; attempting refresh",
                "[auth] Profile request returned 401; attempting refresh"};
    }
    return {"[auth] No access token in store, attempting refresh...", "[auth] Got 401, attempting token refresh..."};
}

int status_of(http::Response const& response) { return response.status; }
int status_of(http::ResponseStream const& stream) { return stream.head().status; }

// The one bearer exchange of every vendor call, whole or streamed: the token (refreshed first when
// none can be read), one send, and on 401 one refresh and one resend whose answer is final.
template <class Answer, class Send>
asio::awaitable<Result<Answer>> bearer_exchange(AppHandle& app, std::optional<std::string> profile_id, Send send) {
    BearerLines const lines = bearer_lines(profile_id);
    Scope const scope = scope_of(profile_id);
    auto token = co_await read_access_token(app, scope);
    if (!token) {
        refresh_log().debug("{}", lines.missing);
        auto refreshed = co_await refresh_scoped_access_token(app, profile_id);
        token = CO_TRY(std::move(refreshed));
    }
    auto first_sent = send(*token);
    auto first = co_await std::move(first_sent);
    if (!first) co_return fail(first.error().kind, fmt::format("Request failed: {}", first.error().message));
    if (status_of(*first) != 401) co_return first;
    // An unread 401 body goes with its connection before the resend.
    {
        auto dropped = std::move(*first);
    }

    refresh_log().debug("{}", lines.unauthorized);
    auto refreshed = co_await refresh_scoped_access_token(app, profile_id);
    auto fresh = CO_TRY(std::move(refreshed));
    auto second_sent = send(fresh);
    auto second = co_await std::move(second_sent);
    if (!second) co_return fail(second.error().kind, fmt::format("Retry request failed: {}", second.error().message));
    co_return second;
}

asio::awaitable<Result<http::Response>> bearer_request(AppHandle& app, http::HttpClient& client,
                                                       std::optional<std::string> profile_id, RequestBuilder build) {
    auto send = [&client, &build](Secret const& token) {
        http::Request request = build();
        request.headers.push_back({"Authorization", fmt::format("Bearer {}", token.expose()), http::Sensitive::Yes});
        return client.send(std::move(request));
    };
    co_return co_await bearer_exchange<http::Response>(app, std::move(profile_id), send);
}

}  // namespace

AsyncMutex& refresh_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

asio::awaitable<Result<Secret>> refresh_scoped_access_token(AppHandle& app, std::optional<std::string> profile_id) {
    auto seen_read = co_await read_refresh_token(app, scope_of(profile_id));
    auto seen_before_waiting = CO_TRY(std::move(seen_read));
    auto guard = co_await refresh_mutex().lock();
    auto refreshed = co_await refresh_locked(app, profile_id, seen_before_waiting);
    co_return refreshed;
}

asio::awaitable<Result<Secret>> refresh_profile_access_token(AppHandle& app, std::string profile_id) {
    co_return co_await refresh_scoped_access_token(app, std::move(profile_id));
}

asio::awaitable<Result<http::Response>> authenticated_request(AppHandle& app, http::HttpClient& client,
                                                              std::string profile_id, RequestBuilder build) {
    co_return co_await bearer_request(app, client, std::move(profile_id), std::move(build));
}

asio::awaitable<Result<http::Response>> legacy_authenticated_request(AppHandle& app, http::HttpClient& client,
                                                                     RequestBuilder build) {
    co_return co_await bearer_request(app, client, std::nullopt, std::move(build));
}

asio::awaitable<Result<http::ResponseStream>> authenticated_stream(AppHandle& app, http::HttpClient& client,
                                                                   std::optional<std::string> profile_id,
                                                                   BearerRequestBuilder build) {
    auto send = [&client, &build](Secret const& token) { return client.open(build(token)); };
    co_return co_await bearer_exchange<http::ResponseStream>(app, std::move(profile_id), send);
}

asio::awaitable<LockedBearer> LockedBearer::read(AppHandle& app, std::string profile_id) {
    LockedBearer bearer;
    bearer.m_profile_id = std::move(profile_id);
    bearer.m_token = co_await read_access_token(app, scope_of(bearer.m_profile_id));
    if (!bearer.m_token) {
        auto refreshed = co_await refresh_scoped_access_token(app, bearer.m_profile_id);
        if (refreshed) {
            bearer.m_token = std::move(*refreshed);
        } else {
            bearer.m_failure = refreshed.error().message;
        }
    }
    co_return bearer;
}

asio::awaitable<Result<http::Response>> locked_authenticated_request(AppHandle& app, http::HttpClient& client,
                                                                     LockedBearer& bearer, AsyncMutex& lock,
                                                                     AsyncMutex::Guard& guard, RequestBuilder build) {
    if (!bearer.m_token) co_return fail(bearer.m_failure.value_or(std::string(kNoRefreshTokenAvailable)));
    auto send = [&client, &build](Secret const& token) {
        http::Request request = build();
        request.headers.push_back({"Authorization", fmt::format("Bearer {}", token.expose()), http::Sensitive::Yes});
        return client.send(std::move(request));
    };
    auto first = co_await send(*bearer.m_token);
    if (!first) co_return fail(first.error().kind, fmt::format("Request failed: {}", first.error().message));
    if (first->status != 401) co_return first;
    {
        auto dropped = std::move(*first);
    }
    refresh_log().debug("[auth] Bearer refused under a held lock; refreshing with the lock let go");
    guard.unlock();
    auto refreshed = co_await refresh_scoped_access_token(app, bearer.m_profile_id);
    guard = co_await lock.lock();
    if (!refreshed) {
        bearer.m_token.reset();
        bearer.m_failure = refreshed.error().message;
        co_return fail(std::move(refreshed).error());
    }
    bearer.m_token = std::move(*refreshed);
    auto second = co_await send(*bearer.m_token);
    if (!second) co_return fail(second.error().kind, fmt::format("Retry request failed: {}", second.error().message));
    co_return second;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char const c : text) {
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

asio::awaitable<Result<bool>> refresh_session_command(AppHandle& app) {
    auto active_read = co_await blocking(app, [&] { return database::active_profile_id(app.stores()); });
    auto active = CO_TRY(std::move(active_read));
    auto refreshed = co_await refresh_scoped_access_token(app, std::move(active));
    if (refreshed) co_return true;
    std::string const& message = refreshed.error().message;
    if (message == kNoRefreshTokenAvailable || message.starts_with("Session expired")) co_return false;
    co_return fail(std::move(refreshed).error());
}

#ifdef TAVRO_TEST_BUILD
void set_before_access_token_read_for_testing(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_access_read = std::move(hook);
}

void set_refresh_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    g_time_limit_ms.store(limit.value_or(kRefreshTimeLimit).count());
}
#endif

}  // namespace tavro::auth
