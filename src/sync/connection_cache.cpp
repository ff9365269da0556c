#include "sync/connection_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/fault_point.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "database/connection.hpp"
#include "profiles/profile_purge.hpp"
#include "sync/connection_reply.hpp"
#include "sync/sync_log.hpp"

namespace tavro {

namespace sync {
namespace {

constexpr std::string_view kAccountPrefix = "tavro.history-sync.connection-string";
constexpr std::string_view kLeftoverKey = "connection_string";
constexpr std::string_view kCachedAtKey = "connection_string_cached_at";
constexpr std::int64_t kConnectTimeoutMs = 30'000;
constexpr std::int64_t kRequestTimeoutMs = 120'000;

// A missing key, a value that is not an integer, or one above the signed 64-bit range counts as 0.
std::int64_t cached_at(std::optional<nlohmann::json> const& value) {
    if (!value) return 0;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto const number = value->get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(number)
                   : 0;
    }
    return 0;
}

std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) {
        return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return age;
}

std::string request_url(HistorySyncConfig const& config) {
    // Percent-encoded segments: an id holding "/", "?" or "#" must not re-target a request that
    // carries the bearer token.
    return fmt::format("{}/publishers/tavro-db/projects/{}/branches/{}/connection-string?pooled=true",
                       vendor_api_origin(), auth::percent_encode(config.project_id),
                       auth::percent_encode(config.branch_id));
}

// Serialises the cache's keyring calls and its file's keys. Never held across the fetch itself nor
// taken under HistorySyncLock by the run: a keyring unlock prompt may hold it as long as it is
// open. A removal takes it too, so it sees an entry and its key both or neither.
struct ConnectionCacheLock {
    std::mutex mutex;
};

std::mutex& connection_cache_mutex(AppHandle& app) {
    static std::mutex guard;
    std::lock_guard lock(guard);
    if (auto found = app.states().get<ConnectionCacheLock>()) return (*found)->mutex;
    (void)app.states().put(std::make_shared<ConnectionCacheLock>());
    if (auto found = app.states().get<ConnectionCacheLock>()) return (*found)->mutex;
    static ConnectionCacheLock fallback;
    return fallback.mutex;
}

#ifdef TAVRO_TEST_BUILD
std::mutex g_hook_mutex;
std::function<void()> g_before_cached_read;
void before_cached_read() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_cached_read;
    }
    if (hook) hook();
}
#else
void before_cached_read() {}
#endif

}  // namespace

#ifdef TAVRO_TEST_BUILD
void set_before_cached_string_read_for_testing(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_cached_read = std::move(hook);
}
#endif

CredentialDescriptor connection_string_descriptor(std::string_view scope) {
    std::string account = fmt::format("{}.{}", kAccountPrefix, scope);
    return CredentialDescriptor{
        .account = account,
        .label = "history sync connection string",
        .legacy_store = {},
        .legacy_key = {},
        .index_category = std::string(kFixedCredentials),
        .index_entry = account,
        .legacy_fallback = LegacyFallback::No,
    };
}

boost::asio::awaitable<Result<Secret>> get_connection_string(AppHandle& app, HistorySyncConfig config,
                                                             ForceRefresh force, Clock const& clock) {
    auto const scope = history_sync_scope(config);
    auto const leftover_key = fmt::format("{}:{}", kLeftoverKey, scope);
    auto const cached_at_key = fmt::format("{}:{}", kCachedAtKey, scope);
    auto const now = database::database_now_ms(clock);
    auto const descriptor = connection_string_descriptor(scope);
    auto& cache_mutex = connection_cache_mutex(app);
    {
        std::lock_guard cache_lock(cache_mutex);
        auto opened = app.stores().open(kHistorySyncStore);
        if (!opened) co_return fail(fmt::format("failed to open history sync store: {}", opened.error().message));
        auto store = std::move(*opened);
        // An older version kept the string itself in the file: drop it unread.
        if (store->remove(leftover_key)) {
            if (auto saved = store->save(); !saved) {
                co_return fail(fmt::format("failed to save history sync connection cache: {}", saved.error().message));
            }
            restrict_store_permissions(app);
        }
        if (force == ForceRefresh::No) {
            // An entry dated 0 was never confirmed stored in the keyring: fetched again.
            auto const stored_at = cached_at(store->get(cached_at_key));
            if (stored_at > 0 && saturating_age(now, stored_at) <= kConnectionCacheFreshMs) {
                before_cached_read();
                auto cached = credential_store::read(app, descriptor);
                if (cached && *cached) co_return std::move(**cached);
            }
        }
    }

    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) co_return fail(fmt::format("Request failed: {}", created.error().message));
    auto client = std::move(*created);
    auto const url = request_url(config);
    auto build = [url] {
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.connect_timeout_ms = kConnectTimeoutMs;
        request.timeout_ms = kRequestTimeoutMs;
        return request;
    };
    auto answered = co_await auth::authenticated_request(app, *client, config.profile_id, build);
    if (!answered) co_return fail(std::move(answered).error());
    auto const& response = *answered;
    if (response.status < 200 || response.status > 299) {
        co_return fail(ErrorKind::Http,
                       fmt::format("connection string request failed: HTTP {} {}", response.status, response.reason));
    }
    auto parsed = parse_connection_string_reply(response.body);
    if (!parsed) co_return fail(std::move(parsed).error());

    std::lock_guard cache_lock(cache_mutex);
    // Opened again: a removal may have changed the file while the string was fetched.
    auto reopened = app.stores().open(kHistorySyncStore);
    if (!reopened) co_return fail(fmt::format("failed to open history sync store: {}", reopened.error().message));
    auto store = std::move(*reopened);
    // The file names the scope before the keyring holds its string, so a removal always finds the
    // entry; dated 0 until the string is stored, a read never trusts an entry the file does not date.
    store->set(cached_at_key, std::int64_t{0});
    if (auto saved = store->save(); !saved) {
        co_return fail(fmt::format("failed to save history sync connection cache: {}", saved.error().message));
    }
    restrict_store_permissions(app);
    if (auto stored = credential_store::store(app, descriptor, *parsed); !stored) {
        co_return fail(fmt::format("failed to save history sync connection cache: {}", stored.error().message));
    }
    CO_TRY(fault_point("sync.cache.after_keyring_write"));
    store->set(cached_at_key, now);
    if (auto saved = store->save(); !saved) {
        co_return fail(fmt::format("failed to save history sync connection cache: {}", saved.error().message));
    }
    restrict_store_permissions(app);
    co_return std::move(*parsed);
}

void restrict_store_permissions(AppHandle const& app) {
    auto const path = app.paths().data_dir() / std::string(kHistorySyncStore);
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        sync_log().warn("[HistorySync] could not restrict {} permissions: {}", path.string(), std::strerror(errno));
    }
}

bool cached_connection_key_belongs_to_profile(std::string_view key, std::string_view profile_id) {
    auto const colon = key.find(':');
    if (colon == std::string_view::npos) return false;
    auto const name = key.substr(0, colon);
    if (name != kLeftoverKey && name != kCachedAtKey) return false;
    return key.substr(colon + 1).starts_with(profiles::profile_scope_prefix(profile_id));
}

Result<void> delete_profile_connection_cache(AppHandle& app, std::string_view profile_id) {
    std::lock_guard cache_lock(connection_cache_mutex(app));
    auto opened = app.stores().open(kHistorySyncStore);
    if (!opened) return fail(fmt::format("failed to open history sync store: {}", opened.error().message));
    auto store = std::move(*opened);
    std::vector<std::string> owned;
    for (auto const& key : store->keys()) {
        if (cached_connection_key_belongs_to_profile(key, profile_id)) owned.push_back(key);
    }
    for (auto const& key : owned) {
        store->remove(key);
    }
    std::optional<Error> first_error;
    for (auto const& key : owned) {
        auto const scope = key.substr(key.find(':') + 1);
        if (auto removed = credential_store::remove(app, connection_string_descriptor(scope));
            !removed && !first_error) {
            first_error = std::move(removed).error();
        }
    }
    if (auto saved = store->save(); !saved) {
        return fail(fmt::format("failed to save history sync store: {}", saved.error().message));
    }
    restrict_store_permissions(app);
    // The file is saved first so no key is left pointing at a deleted entry; an entry that could
    // not go is reported afterwards (the removal then stops and resumes later).
    if (first_error) return fail(std::move(*first_error));
    return {};
}

}  // namespace sync
}  // namespace tavro
