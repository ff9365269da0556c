#pragma once
// A profile's local crypto wallet: its private key in the credential store (the profile's API key
// for the provider "local-crypto-wallet") and its address in "crypto-wallet.json" under a key of
// the profile's own. Older releases kept one wallet per device in that file, in plain text; the
// inaugural migration moves it into the first profile, the removal deletes a profile's record.
//
// Blocking (keyring round trips, file saves): the blocking pool, never under the pool's lock or
// the credential-store lock.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace profiles {

inline constexpr std::string_view kWalletStore = "crypto-wallet.json";
inline constexpr std::string_view kWalletProvider = "local-crypto-wallet";
inline constexpr std::string_view kLegacyWalletKey = "private_key";
inline constexpr std::string_view kLegacyWalletAddress = "wallet_address";

// "{profile id}:wallet_address" with the id's text as given (upper case stays upper case), or
// "profile id must be a UUID" when the id does not parse in any usual form.
Result<std::string> profile_address_key(std::string_view profile_id);

// Moves the device's wallet into the profile, in this fixed order: the key into the credential
// store, the address under the profile's key and a save, then the old two entries out and a
// second save. No "private_key", or one that is not a JSON text: nothing changes. A run cut off
// anywhere leaves the key readable from the file or the keyring, and a repeat completes the move.
Result<void> migrate_legacy_profile_wallet(AppHandle const& app, std::string_view profile_id);

// The key out of the credential store, then the address out of the file. A profile without a
// wallet succeeds.
Result<void> delete_profile_wallet(AppHandle const& app, std::string_view profile_id);

}  // namespace profiles
}  // namespace tavro
