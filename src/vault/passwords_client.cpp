#include "vault/passwords_client.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"
#include "vault/passwords_session.hpp"

namespace tavro::vault {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kErrorBodyScalars = 240;

std::atomic<std::int64_t> g_connect_timeout_ms{kPasswordsConnectTimeoutMs};
std::atomic<std::int64_t> g_request_timeout_ms{kPasswordsRequestTimeoutMs};

}  // namespace

std::string passwords_service_base() { return vendor_api_origin() + std::string(kPasswordsServicePath); }

std::string truncate_error_body(std::string_view body) {
    if (unicode::count_scalars(body) <= kErrorBodyScalars) return std::string(body);
    return unicode::cut_to_scalars(body, kErrorBodyScalars) + "...[truncated]";
}

Result<Bytes> decode_b64(std::string_view text, std::string_view label) {
    auto decoded = base64_decode(text, Base64Alphabet::Standard);
    if (decoded) return decoded;
    std::string reason = decoded.error().message;
    // Core's text names no number; the service's clients name the symbols before the padding.
    if (reason == "Invalid input length.") {
        std::size_t symbols = text.size();
        while (symbols > 0 && text[symbols - 1] == '=')
            --symbols;
        reason = fmt::format("Invalid input length: {}", symbols);
    }
    return fail(ErrorKind::InvalidInput, fmt::format("Invalid {}: {}", label, reason));
}

Result<std::unique_ptr<http::HttpClient>> new_passwords_client(AppHandle& app) {
    return http::HttpClient::create(app.runtime().executor());
}

Result<void> check_passwords_status(http::Response const& response) {
    if (http::is_success(response.status)) return {};
    return fail(ErrorKind::Network,
                fmt::format("Tavro Passwords request failed with HTTP {}: {}", http::status_text(response.status),
                            truncate_error_body(unicode::to_valid_utf8(response.body))));
}

Result<nlohmann::json> parse_publisher_payload(nlohmann::json const& value) {
    if (!value.is_string()) return value;
    auto parsed = parse_strict(value.get_ref<std::string const&>());
    if (!parsed) return fail(std::move(parsed).error());
    return std::move(*parsed).take_root();
}

template <class T>
Result<T> parse_data_body(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return fail(std::move(parsed).error());
    nlohmann::json const& whole = parsed->root();
    if (auto status = gateway_envelope::publisher_status(whole); status && *status >= 400) {
        std::string const body = gateway_envelope::unwrap_publisher_body(whole).dump();
        return fail(ErrorKind::Network, fmt::format("Tavro Passwords request failed with upstream HTTP {}: {}", *status,
                                                    truncate_error_body(body)));
    }
    auto payload = parse_publisher_payload(gateway_envelope::unwrap_publisher_body(whole));
    if (!payload) return fail(std::move(payload).error());
    ReadContext context;
    ObjectReader object(*payload, context, "struct DataResponse");
    T data = object.template required<T>("data");
    return object.finish(std::move(data));
}

template <class T>
Result<T> parse_data_response(http::Response const& response) {
    TRY(check_passwords_status(response));
    return parse_data_body<T>(unicode::to_valid_utf8(response.body));
}

asio::awaitable<Result<http::Response>> passwords_request(AppHandle& app, http::HttpClient& client,
                                                          std::optional<std::string> profile_id, std::string method,
                                                          std::string path, std::optional<std::string> body) {
    if (!profile_id) {
        auto resolved = co_await passwords_request_profile_id(app);
        profile_id = CO_TRY(std::move(resolved));
    }
    std::string url = passwords_service_base() + path;
    auth::RequestBuilder build = [method = std::move(method), url = std::move(url), body = std::move(body)] {
        http::Request request;
        request.method = method;
        request.url = url;
        if (body) {
            request.body = *body;
            request.body_presence = http::BodyPresence::Present;
            request.headers.push_back({"Content-Type", "application/json"});
        } else {
            request.body_presence = http::BodyPresence::Absent;
        }
        request.connect_timeout_ms = g_connect_timeout_ms.load();
        request.timeout_ms = g_request_timeout_ms.load();
        return request;
    };
    co_return co_await auth::authenticated_request(app, client, std::move(*profile_id), std::move(build));
}

template <class T>
asio::awaitable<Result<T>> get_data(AppHandle& app, http::HttpClient& client, std::optional<std::string> profile_id,
                                    std::string path) {
    auto sent = co_await passwords_request(app, client, std::move(profile_id), "GET", std::move(path), std::nullopt);
    auto response = CO_TRY(std::move(sent));
    co_return parse_data_response<T>(response);
}

asio::awaitable<Result<std::vector<ItemSummaryRecord>>> list_item_summaries(AppHandle& app, http::HttpClient& client,
                                                                            std::optional<std::string> profile_id,
                                                                            Uuid const& vault_id) {
    co_return co_await get_data<std::vector<ItemSummaryRecord>>(
        app, client, std::move(profile_id), fmt::format("/vaults/{}/items?state=active", vault_id.to_string()));
}

// NOLINTBEGIN(bugprone-macro-parentheses): a type name, which cannot stand in parentheses
#define TAVRO_VAULT_DATA_INSTANCE(T)                                                                           \
    template Result<T> parse_data_body<T>(std::string_view);                                                   \
    template Result<T> parse_data_response<T>(http::Response const&);                                          \
    template asio::awaitable<Result<T>> get_data<T>(AppHandle&, http::HttpClient&, std::optional<std::string>, \
                                                    std::string)
TAVRO_VAULT_DATA_INSTANCE(IdentityRecord);
TAVRO_VAULT_DATA_INSTANCE(SyncResponse);
TAVRO_VAULT_DATA_INSTANCE(std::vector<ItemSummaryRecord>);
TAVRO_VAULT_DATA_INSTANCE(ItemRecord);
TAVRO_VAULT_DATA_INSTANCE(VaultRecord);
TAVRO_VAULT_DATA_INSTANCE(AccountSetupResponse);
TAVRO_VAULT_DATA_INSTANCE(nlohmann::json);
#undef TAVRO_VAULT_DATA_INSTANCE
// NOLINTEND(bugprone-macro-parentheses)

#ifdef TAVRO_TEST_BUILD
void set_passwords_timeouts_for_testing(std::optional<std::pair<std::int64_t, std::int64_t>> connect_and_total) {
    g_connect_timeout_ms = connect_and_total ? connect_and_total->first : kPasswordsConnectTimeoutMs;
    g_request_timeout_ms = connect_and_total ? connect_and_total->second : kPasswordsRequestTimeoutMs;
}
#endif

}  // namespace tavro::vault
