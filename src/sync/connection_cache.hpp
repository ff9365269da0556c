#pragma once
// The connection string of a remote history database: fetched from the vendor API as the target's
// profile, cached for a day per scope (the string in the system credential store, its fetch time in
// "history_sync.json"), and the upkeep of that file.
//
// The string carries the database password: it travels as a Secret and is never logged, shown,
// returned to the page or written to a file.
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "credentials/credential_descriptors.hpp"
#include "sync/sync_scope.hpp"

namespace tavro {

class AppHandle;

namespace sync {

inline constexpr std::string_view kHistorySyncStore = "history_sync.json";
inline constexpr std::int64_t kConnectionCacheFreshMs = 86'399'999;  // 86,400,000 ms is stale

enum class ForceRefresh { No, Yes };

// The credential-store entry of one scope.
CredentialDescriptor connection_string_descriptor(std::string_view scope);

// The scope's string: from the cache when fresh and `force` is No, else fetched (30 s to connect,
// 120 s in all) and cached. Never call it while holding HistorySyncLock: a keyring unlock prompt
// holds its keyring call as long as the prompt is open. The cache's keyring calls and file keys
// take a lock of their own (not across the fetch), which delete_profile_connection_cache takes too.
// Errors: "failed to open history sync store: {}", the token refresh's own text, "Request failed: {}",
// "Retry request failed: {}", "connection string request failed: HTTP {}", "connection string
// response parse failed: {}", "failed to save history sync connection cache: {}".
boost::asio::awaitable<Result<Secret>> get_connection_string(AppHandle& app, HistorySyncConfig config,
                                                             ForceRefresh force, Clock const& clock = system_clock());

#ifdef TAVRO_TEST_BUILD
// Runs just before the cache's keyring read, under the cache's own lock (a test holds it there as
// an unlock prompt would hold the read); nullptr undoes it.
void set_before_cached_string_read_for_testing(std::function<void()> hook);
#endif

// "history_sync.json" to mode 0600; a failure (no file yet) is only a warning. Never fails.
void restrict_store_permissions(AppHandle const& app);

// Whether a key of "history_sync.json" is a cache key of one of the profile's scopes.
bool cached_connection_key_belongs_to_profile(std::string_view key, std::string_view profile_id);

// Removes every cache entry of the profile's scopes, file keys and credential-store entries.
// Errors: "failed to open history sync store: {}", the credential store's text,
// "failed to save history sync store: {}".
Result<void> delete_profile_connection_cache(AppHandle& app, std::string_view profile_id);

}  // namespace sync
}  // namespace tavro
