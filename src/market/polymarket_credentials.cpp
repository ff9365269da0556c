#include "market/polymarket_credentials.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_store.hpp"
#include "market/polymarket_envelope.hpp"
#include "market/record_reader.hpp"

namespace tavro {

namespace polymarket {

namespace {

constexpr std::array<StringMember, 4> kCredentialMembers{{
    {"apiKey"},
    {"apiSecret"},
    {"passphrase"},
    {"walletAddress"},
}};

// The legacy file's keys, in the order the move deletes them.
constexpr std::array<std::string_view, 4> kLegacyKeys{"api_key", "api_secret", "passphrase", "wallet_address"};

std::optional<std::string> legacy_string(StoreFile const& store, std::string_view key) {
    auto value = store.get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

StorePolymarketCredentialsRequest StorePolymarketCredentialsRequest::clone() const {
    return {.api_key = api_key.clone(),
            .api_secret = api_secret.clone(),
            .passphrase = passphrase.clone(),
            .wallet_address = wallet_address};
}

Secret write_credentials(StorePolymarketCredentialsRequest const& record) {
    std::string text;
    text.reserve(64 + record.api_key.size() + record.api_secret.size() + record.passphrase.size() +
                 record.wallet_address.size());
    text += "{\"apiKey\":";
    append_json_string(text, record.api_key.expose());
    text += ",\"apiSecret\":";
    append_json_string(text, record.api_secret.expose());
    text += ",\"passphrase\":";
    append_json_string(text, record.passphrase.expose());
    text += ",\"walletAddress\":";
    append_json_string(text, record.wallet_address);
    text += '}';
    return Secret::take(text);
}

Result<std::optional<StorePolymarketCredentialsRequest>> load_profile_credentials(AppHandle const& app,
                                                                                  std::string_view profile_id) {
    auto stored = TRY(credential_store::get_profile_provider_api_key(app, profile_id, kProviderKey));
    if (!stored) return std::optional<StorePolymarketCredentialsRequest>();
    auto parsed = parse_strict(stored->expose());
    if (!parsed) {
        // The parser's text gives a position and what it expected, never the stored bytes.
        return fail(ErrorKind::Corrupt, "Stored Polymarket credentials are invalid: " + parsed.error().message);
    }
    auto record = read_document<StorePolymarketCredentialsRequest>(*parsed);
    if (!record)
        return fail(ErrorKind::Corrupt, "Stored Polymarket credentials are invalid: " + record.error().message);
    return std::optional<StorePolymarketCredentialsRequest>(std::move(*record));
}

Result<void> migrate_legacy_profile_credentials(AppHandle const& app, std::string_view profile_id) {
    auto store = TRY(app.stores().open(kLegacyStore));
    auto api_key = legacy_string(*store, "api_key");
    if (!api_key) return {};
    auto api_secret = legacy_string(*store, "api_secret");
    if (!api_secret) return fail(ErrorKind::InvalidInput, "Legacy Polymarket API secret is missing");
    auto passphrase = legacy_string(*store, "passphrase");
    if (!passphrase) return fail(ErrorKind::InvalidInput, "Legacy Polymarket passphrase is missing");
    auto wallet_address = legacy_string(*store, "wallet_address");
    if (!wallet_address) return fail(ErrorKind::InvalidInput, "Legacy Polymarket wallet address is missing");

    StorePolymarketCredentialsRequest const record{.api_key = Secret::take(*api_key),
                                                   .api_secret = Secret::take(*api_secret),
                                                   .passphrase = Secret::take(*passphrase),
                                                   .wallet_address = std::move(*wallet_address)};
    TRY(credential_store::store_profile_provider_api_key(app, profile_id, kProviderKey, write_credentials(record)));
    // Only once the keyring holds the set: a failed store leaves the file as the only copy.
    for (auto const key : kLegacyKeys)
        store->remove(key);
    return store->save();
}

boost::asio::awaitable<Result<void>> migrate_legacy_profile_credentials_step(AppHandle& app, std::string profile_id) {
    auto moving = run_blocking(app.runtime().blocking_executor(),
                               [&app, &profile_id] { return migrate_legacy_profile_credentials(app, profile_id); });
    co_return co_await std::move(moving);
}

nlohmann::ordered_json store_polymarket_credentials(AppHandle& app, std::string const& profile_id,
                                                    StorePolymarketCredentialsRequest const& request) {
    // The three secrets are checked together and before the address.
    if (unicode::is_blank(request.api_key.expose()) || unicode::is_blank(request.api_secret.expose()) ||
        unicode::is_blank(request.passphrase.expose())) {
        return failure_envelope("API key, secret, and passphrase are all required");
    }
    if (unicode::is_blank(request.wallet_address)) return failure_envelope("Wallet address is required");
    auto stored =
        credential_store::store_profile_provider_api_key(app, profile_id, kProviderKey, write_credentials(request));
    if (!stored) return failure_envelope(stored.error().message);
    return success_envelope(request.wallet_address);
}

nlohmann::ordered_json get_polymarket_address(AppHandle& app, std::string const& profile_id) {
    auto loaded = load_profile_credentials(app, profile_id);
    if (!loaded) return failure_envelope(loaded.error().message);
    if (!*loaded) return success_envelope(nullptr);
    return success_envelope((*loaded)->wallet_address);
}

nlohmann::ordered_json clear_polymarket_credentials(AppHandle& app, std::string const& profile_id) {
    auto cleared = credential_store::clear_profile_provider_api_key(app, profile_id, kProviderKey);
    if (!cleared) return failure_envelope(cleared.error().message);
    return success_envelope(nullptr);
}

}  // namespace polymarket

Result<polymarket::StorePolymarketCredentialsRequest> JsonRead<polymarket::StorePolymarketCredentialsRequest>::read(
    nlohmann::json const& value, ReadContext& context) {
    auto members = TRY(polymarket::read_string_record(value, context, "struct StorePolymarketCredentialsRequest",
                                                      polymarket::kCredentialMembers));
    return polymarket::StorePolymarketCredentialsRequest{.api_key = Secret::take(*members[0]),
                                                         .api_secret = Secret::take(*members[1]),
                                                         .passphrase = Secret::take(*members[2]),
                                                         .wallet_address = std::move(*members[3])};
}

}  // namespace tavro
