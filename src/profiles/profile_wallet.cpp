#include "profiles/profile_wallet.hpp"

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/fault_point.hpp"
#include "core/secret.hpp"
#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"

namespace tavro::profiles {

Result<std::string> profile_address_key(std::string_view profile_id) {
    if (!is_uuid(profile_id)) return fail(ErrorKind::InvalidInput, std::string(kProfileIdNotUuid));
    return std::string(profile_id) + ":" + std::string(kLegacyWalletAddress);
}

Result<void> migrate_legacy_profile_wallet(AppHandle const& app, std::string_view profile_id) {
    auto wallet = TRY(app.stores().open(kWalletStore));
    auto const address_key = TRY(profile_address_key(profile_id));
    auto const key = wallet->get(kLegacyWalletKey);
    if (!key || !key->is_string()) return {};
    TRY(credential_store::store_profile_provider_api_key(app, profile_id, kWalletProvider,
                                                         Secret(key->get_ref<std::string const&>())));
    TRY(fault_point("wallet.key_stored"));
    if (auto const address = wallet->get(kLegacyWalletAddress)) wallet->set(address_key, *address);
    TRY(wallet->save());
    TRY(fault_point("wallet.address_saved"));
    // Only now may the plain-text key go: the keyring holds it and the address has its new place.
    wallet->remove(kLegacyWalletKey);
    wallet->remove(kLegacyWalletAddress);
    TRY(wallet->save());
    return {};
}

Result<void> delete_profile_wallet(AppHandle const& app, std::string_view profile_id) {
    TRY(credential_store::clear_profile_provider_api_key(app, profile_id, kWalletProvider));
    auto wallet = TRY(app.stores().open(kWalletStore));
    auto const address_key = TRY(profile_address_key(profile_id));
    wallet->remove(address_key);
    TRY(wallet->save());
    return {};
}

}  // namespace tavro::profiles
