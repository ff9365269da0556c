#pragma once
// L2 authentication values for one Polymarket CLOB request: HMAC-SHA256 under the decoded API
// secret over timestamp, method, path and body, joined with nothing between them. Nothing is sent
// and nothing kept; the secret never leaves here, the key and passphrase go back to the caller.
// Pure apart from the clock; any thread.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "market/polymarket_credentials.hpp"
#include "market/polymarket_types.hpp"

namespace tavro {

class AppHandle;
class Clock;

namespace polymarket {

struct SignPolymarketRequest {
    std::string method;  // as the caller sends it, case kept
    std::string path;    // query included
    std::string body;    // absent reads as empty
};

struct SignPolymarketResponse {
    std::string poly_address;
    std::string poly_signature;  // URL-safe Base64 with padding of the 32-byte MAC: 44 characters
    std::string poly_timestamp;  // whole seconds since the epoch, the text that was signed
    std::string poly_api_key;
    std::string poly_passphrase;
};
nlohmann::ordered_json to_ordered_json(SignPolymarketResponse const& response);

// The clock is read first, so a clock before the epoch wins over a bad secret. Fails with kind
// SigningFailed: "Time error: {}" or "Failed to decode API secret: {the decoder's text}".
std::expected<SignPolymarketResponse, PolymarketError> build_l2_headers(
    StorePolymarketCredentialsRequest const& credentials, std::string const& method, std::string const& path,
    std::string const& body, Clock const& clock);

// The command: the envelope of the profile's signing values.
nlohmann::ordered_json sign_polymarket_request(AppHandle& app, std::string const& profile_id,
                                               SignPolymarketRequest const& request);

}  // namespace polymarket

template <>
struct JsonRead<polymarket::SignPolymarketRequest> {
    static Result<polymarket::SignPolymarketRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
