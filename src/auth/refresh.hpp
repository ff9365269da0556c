#pragma once
// The vendor session refresh and the bearer request every backend vendor call goes through.
//
// One process-wide FIFO lock (refresh_mutex) is held across a whole refresh: the HTTP exchange,
// the credential writes, the vault clearing and the events. The vendor rotates the refresh token
// on every refresh and refuses a used one, so the refresh token is read before waiting and again
// after taking the lock: a caller that queued behind a successful refresh finds it rotated and
// reuses the stored access token instead of spending the old refresh token.
//
// Lock order: the refresh lock, then the credential store's mutation lock (taken inside each read
// and write), then the password-vault session lock. Nothing that holds one of the later locks, or
// the shared database connection, may wait for the refresh lock; the lock is not re-entrant.
//
// Callers: any task of the run-time. Credential reads and writes run on the blocking pool, so the
// AppHandle must carry the runtime, the stores, the states and the event emitter.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro {

class AppHandle;

namespace http {
struct Request;
struct Response;
class ResponseStream;
class HttpClient;
}  // namespace http

namespace auth {

inline constexpr std::string_view kTokenRefreshedEvent = "auth:token-refreshed";
inline constexpr std::string_view kSessionExpiredEvent = "auth:session-expired";

inline constexpr std::string_view kNoRefreshTokenAvailable = "No refresh token available";
inline constexpr std::string_view kSessionExpiredMessage = "Session expired — please sign in again";

// The whole refresh exchange, reply body included.
inline constexpr std::chrono::milliseconds kRefreshTimeLimit{15'000};

// What a final sign-out needs of the password vault. The vault registers its implementation in
// the state registry; while none is registered no vault can be unlocked, so nothing is cleared.
class VaultSessionClearing {
public:
    virtual ~VaultSessionClearing();
    // With a profile: lock the vault only if the unlocked vault belongs to that profile. Without:
    // lock whatever vault is unlocked. Takes the vault session lock, after the refresh lock.
    virtual boost::asio::awaitable<void> clear_session(std::optional<std::string> profile_id) = 0;
};

// REFRESH_LOCK: made on first use, kept for the process. Guards no data; it orders refreshes of
// every scope (all profiles and the profile-less slots share it).
AsyncMutex& refresh_mutex();

// Refreshes the vendor session of a scope (a profile id, or none for the profile-less slots) and
// answers the access token to use now: the new one, or one another refresh stored meanwhile.
// Only two outcomes sign the scope out (tokens deleted, vault cleared): no refresh token at all
// ("No refresh token available", no event) and a final HTTP 401 ("Session expired — please sign
// in again", "auth:session-expired"). Every other failure keeps every token:
//   the credential store's own error (reading the refresh token), "Token refresh network error: {}",
//   "Token refresh failed: HTTP {status} {reason}", "Token refresh parse error: {}" (unreadable
//   body, wrong content type, not JSON), "No data in refresh response", "No access_token in refresh
//   response", "Token refresh returned an invalid session_id" (nothing written, the access token
//   included), or a credential-store write error (what was written before it stays).
boost::asio::awaitable<Result<Secret>> refresh_scoped_access_token(AppHandle& app,
                                                                   std::optional<std::string> profile_id);

// The same refresh for callers that always have a profile (model workers, the transcriber).
boost::asio::awaitable<Result<Secret>> refresh_profile_access_token(AppHandle& app, std::string profile_id);

// Builds the caller's request, without Authorization; called once per send.
using RequestBuilder = std::function<http::Request()>;

// A vendor call with the profile's bearer token: refreshes first when no access token can be
// read, and on HTTP 401 refreshes once and sends once more; the second reply is returned
// whatever its status. Errors: the refresh's, "Request failed: {}", "Retry request failed: {}".
boost::asio::awaitable<Result<http::Response>> authenticated_request(AppHandle& app, http::HttpClient& client,
                                                                     std::string profile_id, RequestBuilder build);

// The same for the profile-less scope.
boost::asio::awaitable<Result<http::Response>> legacy_authenticated_request(AppHandle& app, http::HttpClient& client,
                                                                            RequestBuilder build);

// Builds the request with that bearer token already in it (marked sensitive); called once per send.
using BearerRequestBuilder = std::function<http::Request(Secret const& token)>;

// authenticated_request with the body left streaming, for bodies that may be long or never end: it
// returns once the head of the final answer has arrived and the caller reads the body. The same
// token read, refresh and single resend on 401; without a profile id it is the profile-less form.
boost::asio::awaitable<Result<http::ResponseStream>> authenticated_stream(AppHandle& app, http::HttpClient& client,
                                                                          std::optional<std::string> profile_id,
                                                                          BearerRequestBuilder build);

// A profile's bearer token for vendor calls made while holding a lock under which no keyring call
// may be made (HistorySyncLock: an unlock prompt would hold it as long as the prompt is open).
// Read, or refreshed when none is stored, before the lock is taken.
class LockedBearer {
public:
    // Call before taking the lock: the keyring read and any refresh happen here.
    static boost::asio::awaitable<LockedBearer> read(AppHandle& app, std::string profile_id);

    std::string const& profile_id() const { return m_profile_id; }
    bool has_token() const { return m_token.has_value(); }
    // No token because the scope is signed out ("No refresh token available", "Session expired…").
    bool signed_out() const {
        return !m_token && (m_failure == kNoRefreshTokenAvailable || m_failure == kSessionExpiredMessage);
    }

private:
    friend boost::asio::awaitable<Result<http::Response>> locked_authenticated_request(AppHandle&, http::HttpClient&,
                                                                                       LockedBearer&, AsyncMutex&,
                                                                                       AsyncMutex::Guard&,
                                                                                       RequestBuilder);
    std::string m_profile_id;
    std::optional<Secret> m_token;
    std::optional<std::string> m_failure;  // why there is no token: the refresh's text
};

// authenticated_request for a caller holding `lock` through `guard`, with no keyring call while it
// holds it: the bearer's token is sent; on HTTP 401 the guard lets the lock go, the token is
// refreshed (and kept in the bearer for the next call), the guard takes the lock again and the
// request is sent once more, whose answer is final. A bearer without a token fails at once with the
// refresh's text. Errors as authenticated_request's.
boost::asio::awaitable<Result<http::Response>> locked_authenticated_request(AppHandle& app, http::HttpClient& client,
                                                                            LockedBearer& bearer, AsyncMutex& lock,
                                                                            AsyncMutex::Guard& guard,
                                                                            RequestBuilder build);

// Percent-encoding of one URL path segment or form value: every byte except ASCII letters, digits,
// "-", ".", "_" and "~" becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The command `refresh_session`: refreshes the active profile's session (the profile-less one when
// none is active). True on success; false when the session is over ("No refresh token available"
// or "Session expired…"); any other failure is the command's error.
boost::asio::awaitable<Result<bool>> refresh_session_command(AppHandle& app);

#ifdef TAVRO_TEST_BUILD
// Runs just before every keyring read of an access token (a test holds it there as an unlock
// prompt would hold the read); nullptr undoes it.
void set_before_access_token_read_for_testing(std::function<void()> hook);
// Replaces kRefreshTimeLimit (nullopt restores it), so a test of the limit need not wait 15 s.
void set_refresh_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
#endif

}  // namespace auth
}  // namespace tavro
