#pragma once
// The passwords service client: every vault request goes to the service base (the vendor API
// origin + "/publishers/tavro-passwords") through auth::authenticated_request with the bearer
// token of one workspace profile, and every reply comes back through parse_data_response, which
// removes the vendor, publisher and service envelopes and turns each failure into one text.
//
// Each command makes its own HttpClient (new_passwords_client) and passes it to all its
// requests. Each request has 30 s to connect and 120 s in all, so a hung service cannot hold an
// unlock for ever. Nothing here logs a body, a header or a token; request bodies are compact JSON
// with sorted keys (nlohmann's default object is a sorted map).
//
// Coroutines of the run-time; no state of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/encoding.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "vault/passwords_records.hpp"
#include "vault/passwords_reply.hpp"

namespace tavro {
class AppHandle;
namespace http {
class HttpClient;
struct Response;
}  // namespace http
}  // namespace tavro

namespace tavro::vault {

inline constexpr std::string_view kPasswordsServicePath = "/publishers/tavro-passwords";
inline constexpr std::int64_t kPasswordsConnectTimeoutMs = 30'000;
inline constexpr std::int64_t kPasswordsRequestTimeoutMs = 120'000;

std::string passwords_service_base();

// Strict standard Base64; "Invalid {label}: {reason}" with the reasons "Invalid symbol {b},
// offset {o}.", "Invalid input length: {n}", "Invalid last symbol {b}, offset {o}.", "Invalid
// padding".
Result<Bytes> decode_b64(std::string_view text, std::string_view label);

Result<std::unique_ptr<http::HttpClient>> new_passwords_client(AppHandle& app);

// "Tavro Passwords request failed with HTTP {status reason}: {cut body}" unless 2xx.
Result<void> check_passwords_status(http::Response const& response);

// check_passwords_status, then parse_data_body (vault/passwords_reply.hpp) on the body made valid UTF-8.
template <class T>
Result<T> parse_data_response(http::Response const& response);

// One request of the endpoint table. `profile_id`: the profile whose token it carries; nullopt
// resolves it now with passwords_request_profile_id. `body`: compact JSON text, sent with the JSON
// content type; without one no body and no content type are sent.
boost::asio::awaitable<Result<http::Response>> passwords_request(AppHandle& app, http::HttpClient& client,
                                                                 std::optional<std::string> profile_id,
                                                                 std::string method, std::string path,
                                                                 std::optional<std::string> body);

// A GET read with parse_data_response.
template <class T>
boost::asio::awaitable<Result<T>> get_data(AppHandle& app, http::HttpClient& client,
                                           std::optional<std::string> profile_id, std::string path);

// GET /vaults/{id}/items?state=active, one page, "pagination" ignored.
boost::asio::awaitable<Result<std::vector<ItemSummaryRecord>>> list_item_summaries(
    AppHandle& app, http::HttpClient& client, std::optional<std::string> profile_id, Uuid const& vault_id);

#ifdef TAVRO_TEST_BUILD
// Replaces the two limits (nullopt restores them), so a test of a hung service need not wait 120 s.
void set_passwords_timeouts_for_testing(std::optional<std::pair<std::int64_t, std::int64_t>> connect_and_total);
#endif

}  // namespace tavro::vault
