#pragma once
// A profile's Polymarket CLOB credentials: one compact JSON record in the system keyring under the
// profile's provider key "polymarket-clob", the move of the set a pre-profile install kept in clear
// in "polymarket.json", and the four credential commands, which answer in the
// {"success", "data", "error"} envelope and never fail at the command layer.
//
// Reading errors name the member they are about ("missing field `apiKey`",
// "invalid type for `apiSecret`: integer, expected a string") and never quote a value: the record
// holds secrets and its reading errors reach the page.
//
// Threads: blocking (keyring round trips). The commands run on the dispatcher's keyring lane; the
// load and the migration run on the blocking pool when called from the run-time.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro {

class AppHandle;

namespace polymarket {

inline constexpr std::string_view kProviderKey = "polymarket-clob";
// The plain store file of installs from before profiles; the page may neither read nor write it.
inline constexpr std::string_view kLegacyStore = "polymarket.json";

struct StorePolymarketCredentialsRequest {
    Secret api_key;
    Secret api_secret;  // URL-safe Base64 with padding, decoded only when signing
    Secret passphrase;
    std::string wallet_address;

    StorePolymarketCredentialsRequest clone() const;
};

// The stored form: one compact object, members in the order apiKey, apiSecret, passphrase,
// walletAddress, values exactly as given.
Secret write_credentials(StorePolymarketCredentialsRequest const& record);

// Nothing stored gives nullopt. Errors: the credential store's text, unchanged, or
// "Stored Polymarket credentials are invalid: {}" with a reading error that names a member.
Result<std::optional<StorePolymarketCredentialsRequest>> load_profile_credentials(AppHandle const& app,
                                                                                  std::string_view profile_id);

// The pre-profile set into the profile's entry, then its four keys out of the legacy file. Without
// an "api_key" string there is nothing to move; a partial set fails and leaves the file as it was.
Result<void> migrate_legacy_profile_credentials(AppHandle const& app, std::string_view profile_id);
// The same on the blocking pool, as the profile migration's step.
boost::asio::awaitable<Result<void>> migrate_legacy_profile_credentials_step(AppHandle& app, std::string profile_id);

// ---- The commands ----
nlohmann::ordered_json store_polymarket_credentials(AppHandle& app, std::string const& profile_id,
                                                    StorePolymarketCredentialsRequest const& request);
nlohmann::ordered_json get_polymarket_address(AppHandle& app, std::string const& profile_id);
nlohmann::ordered_json clear_polymarket_credentials(AppHandle& app, std::string const& profile_id);

}  // namespace polymarket

template <>
struct JsonRead<polymarket::StorePolymarketCredentialsRequest> {
    static Result<polymarket::StorePolymarketCredentialsRequest> read(nlohmann::json const& value,
                                                                      ReadContext& context);
};

}  // namespace tavro
