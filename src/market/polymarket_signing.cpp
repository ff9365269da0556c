#include "market/polymarket_signing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/hash.hpp"
#include "market/polymarket_envelope.hpp"
#include "market/record_reader.hpp"

namespace tavro {

namespace polymarket {

namespace {

constexpr std::array<StringMember, 3> kSignMembers{{
    {"method"},
    {"path"},
    {"body", false},
}};

PolymarketError signing_failed(std::string cause) {
    return PolymarketError{.kind = PolymarketErrorKind::SigningFailed, .detail = std::move(cause)};
}

}  // namespace

nlohmann::ordered_json to_ordered_json(SignPolymarketResponse const& response) {
    nlohmann::ordered_json out;
    out["polyAddress"] = response.poly_address;
    out["polySignature"] = response.poly_signature;
    out["polyTimestamp"] = response.poly_timestamp;
    out["polyApiKey"] = response.poly_api_key;
    out["polyPassphrase"] = response.poly_passphrase;
    return out;
}

std::expected<SignPolymarketResponse, PolymarketError> build_l2_headers(
    StorePolymarketCredentialsRequest const& credentials, std::string const& method, std::string const& path,
    std::string const& body, Clock const& clock) {
    std::int64_t const now_ms = clock.now_ms();
    if (now_ms < 0) return std::unexpected(signing_failed("Time error: second time provided was later than self"));
    std::string const timestamp = std::to_string(now_ms / 1000);

    auto key = base64_decode(credentials.api_secret.expose(), Base64Alphabet::UrlSafe);
    if (!key) return std::unexpected(signing_failed("Failed to decode API secret: " + key.error().message));
    // The decoded secret is as secret as its text.
    Secret const key_bytes(std::string_view(reinterpret_cast<char const*>(key->data()), key->size()));
    std::fill(key->begin(), key->end(), std::uint8_t{0});

    std::string message;
    message.reserve(timestamp.size() + method.size() + path.size() + body.size());
    message += timestamp;
    message += method;
    message += path;
    message += body;
    auto const mac = hmac_sha256(key_bytes.expose(), message);
    return SignPolymarketResponse{.poly_address = credentials.wallet_address,
                                  .poly_signature = base64_encode(mac, Base64Alphabet::UrlSafe),
                                  .poly_timestamp = timestamp,
                                  .poly_api_key = std::string(credentials.api_key.expose()),
                                  .poly_passphrase = std::string(credentials.passphrase.expose())};
}

nlohmann::ordered_json sign_polymarket_request(AppHandle& app, std::string const& profile_id,
                                               SignPolymarketRequest const& request) {
    auto loaded = load_profile_credentials(app, profile_id);
    if (!loaded) return failure_envelope(loaded.error().message);
    if (!*loaded) return failure_envelope(std::string(kCredentialsNotConfigured));
    auto signed_values = build_l2_headers(**loaded, request.method, request.path, request.body, system_clock());
    if (!signed_values) return failure_envelope(signed_values.error().display());
    return success_envelope(to_ordered_json(*signed_values));
}

}  // namespace polymarket

Result<polymarket::SignPolymarketRequest> JsonRead<polymarket::SignPolymarketRequest>::read(nlohmann::json const& value,
                                                                                            ReadContext& context) {
    auto members =
        TRY(polymarket::read_string_record(value, context, "struct SignPolymarketRequest", polymarket::kSignMembers));
    return polymarket::SignPolymarketRequest{.method = std::move(*members[0]),
                                             .path = std::move(*members[1]),
                                             .body = members[2] ? std::move(*members[2]) : std::string()};
}

}  // namespace tavro
