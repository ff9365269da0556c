/*
 * Withdraws a profile's access at the vendor over HTTP: selected workspace keys, one device
 * session, or the whole account's sign-in. The key and session paths give
 * auth::authenticated_request a builder from without_body and judge the status that comes back.
 * The account path fetches the stored token itself and sends a single request through the client.
 * Each coroutine stops at its first failure and returns it as a Result. They share no state, but
 * the app and client references must outlive the awaited call.
 */
#include "profiles/vendor_revocations.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_store.hpp"

namespace asio = boost::asio;

namespace tavro {

template <>
struct JsonRead<profiles::ApiKeyRecord> {
    static Result<profiles::ApiKeyRecord> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ApiKeyRecord");
        profiles::ApiKeyRecord record{.id = object.required<std::string>("id"),
                                      .key_id = object.required<std::string>("key_id"),
                                      .revoked_at = object.optional<std::string>("revoked_at")};
        return object.finish(std::move(record));
    }
};

namespace profiles {

namespace {

// File-local wrapper, so callers of read_api_key_envelope see only the plain vector.
struct ApiKeyEnvelope {
    std::vector<ApiKeyRecord> data;
};

}  // namespace
}  // namespace profiles

template <>
struct JsonRead<profiles::ApiKeyEnvelope> {
    static Result<profiles::ApiKeyEnvelope> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ApiKeyEnvelope");
        profiles::ApiKeyEnvelope envelope{.data = object.required<std::vector<profiles::ApiKeyRecord>>("data")};
        return object.finish(std::move(envelope));
    }
};

namespace profiles {

namespace {

// Returns a builder instead of a finished request, because a resend after a refresh needs a fresh
// one. The lambda copies its captured strings into each request rather than moving them, so a
// second call yields the same method and URL.
auth::RequestBuilder without_body(std::string method, std::string url, std::chrono::milliseconds time_limit) {
    return [method = std::move(method), url = std::move(url), time_limit] {
        http::Request request;
        request.method = method;
        request.url = url;
        request.timeout_ms = time_limit.count();
        return request;
    };
}

}  // namespace

Result<std::vector<ApiKeyRecord>> read_api_key_envelope(std::string_view body) {
    auto envelope = TRY(read_text<ApiKeyEnvelope>(body));
    return std::move(envelope.data);
}

// The strings and the vector are taken by value so that they live in the coroutine frame across
// every suspension. Running this again after a partial failure is fine: it fetches a new listing
// and passes over records that now carry revoked_at.
asio::awaitable<Result<void>> revoke_workspace_api_keys(AppHandle& app, http::HttpClient& client,
                                                        std::string profile_id, std::string org_id,
                                                        std::vector<std::string> key_ids, std::string api_base,
                                                        std::chrono::milliseconds time_limit) {
    if (key_ids.empty()) co_return Result<void>{};
    // Also the prefix of every delete URL below: for organization o1 and record r7 the path ends
    // in /organizations/o1/api-keys/r7.
    std::string const listing = fmt::format("{}/organizations/{}/api-keys", api_base, auth::percent_encode(org_id));
    auto listed =
        co_await auth::authenticated_request(app, client, profile_id, without_body("GET", listing, time_limit));
    // Passes on the request's own error unchanged; the status check after it handles replies that
    // did arrive.
    auto response = CO_TRY(std::move(listed));
    if (!http::is_success(response.status)) {
        co_return fail(ErrorKind::Http,
                       fmt::format("Could not inspect profile API keys (HTTP {})", http::status_text(response.status)));
    }
    auto records = read_api_key_envelope(response.body);
    if (!records) {
        // Corrupt, not Http: the vendor answered with success, but the body did not have the
        // expected shape.
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Could not parse profile API keys: {}", records.error().message));
    }
    for (auto const& record : *records) {
        bool const listed_key = std::find(key_ids.begin(), key_ids.end(), record.key_id) != key_ids.end();
        // Keys of the organization that are not in key_ids belong to someone else's use and must
        // stay. Matching goes by key_id, whereas the delete path takes the record's id; the two
        // are not interchangeable.
        if (record.revoked_at || !listed_key) continue;
        std::string const url = fmt::format("{}/{}", listing, auth::percent_encode(record.id));
        auto deleted =
            co_await auth::authenticated_request(app, client, profile_id, without_body("DELETE", url, time_limit));
        auto answer = CO_TRY(std::move(deleted));
        // A 404 means the key is already gone, for instance deleted between the listing and this
        // request, which is the wanted end state.
        if (answer.status != 404 && !http::is_success(answer.status)) {
            co_return fail(ErrorKind::Http, fmt::format("Could not revoke a profile API key (HTTP {})",
                                                        http::status_text(answer.status)));
        }
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> revoke_device_session(AppHandle& app, http::HttpClient& client, std::string profile_id,
                                                    std::string api_base, std::string session_id,
                                                    std::chrono::milliseconds time_limit) {
    // Checked before the URL is built, so a damaged stored value never reaches the vendor.
    if (!is_uuid(session_id)) co_return fail(ErrorKind::InvalidInput, "Stored user session identifier is invalid");
    std::string const url = fmt::format("{}/sessions/{}", api_base, auth::percent_encode(session_id));
    auto deleted =
        co_await auth::authenticated_request(app, client, profile_id, without_body("DELETE", url, time_limit));
    auto answer = CO_TRY(std::move(deleted));
    if (answer.status != 404 && !http::is_success(answer.status)) {
        co_return fail(ErrorKind::Http,
                       fmt::format("Could not revoke this device session (HTTP {})", http::status_text(answer.status)));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> revoke_account_sessions(AppHandle& app, http::HttpClient& client, std::string profile_id,
                                                      std::string api_base, std::chrono::milliseconds time_limit) {
    // The credential lookup runs through run_blocking to keep it off the coroutine's own thread.
    // Capturing by reference works because the coroutine is suspended here until the lookup ends,
    // and its frame keeps profile_id alive.
    auto read = co_await run_blocking(app.runtime(), [&] {
        return credential_store::get_profile_credential(app, profile_id, ProfileCredentialKind::AccessToken);
    });
    auto token = CO_TRY(std::move(read));
    // Two separate outcomes: a failing store has already returned above, while an empty optional
    // means the lookup worked and found no token.
    if (!token) co_return fail(ErrorKind::NotFound, "No account sign-in remains to revoke");

    // The trailing call runs the builder at once, since this request is sent a single time and
    // needs no rebuilding.
    http::Request request = without_body("POST", api_base + "/auth/logout", time_limit)();
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", token->expose()), http::Sensitive::Yes});
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
        // Keeps the transport error's kind, so callers can still tell the causes apart, and only
        // puts context before its message.
        co_return fail(sent.error().kind, fmt::format("Could not revoke account sessions: {}", sent.error().message));
    }
    // The tolerated status differs from the two functions above: 401 ends in success here, while
    // 404 is reported as a failure.
    if (sent->status != 401 && !http::is_success(sent->status)) {
        co_return fail(ErrorKind::Http,
                       fmt::format("Could not revoke account sessions (HTTP {})", http::status_text(sent->status)));
    }
    co_return Result<void>{};
}

}  // namespace profiles
}  // namespace tavro
