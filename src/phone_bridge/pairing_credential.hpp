#pragma once
// The bridge's pairing credential, one entry of the system credential store for the whole
// installation, and the session-key files the bridge keeps in its home folder. The desktop only
// renames and deletes those files (a folder fsync after each), never reads them, so that the keys
// never outlive their credential and a credential never comes back without its keys. The
// credential reaches no log and no error text.
//
// Threads: blocking (the keyring over D-Bus, the file system); from the run-time use the blocking
// pool. The credential store's own mutation lock orders every keyring call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "credentials/credential_descriptors.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::phone_bridge {

inline constexpr std::string_view kPairingAccount = "dadod-bridge-pairing-credential";
inline constexpr std::string_view kLegacyCredentialFile = "dadod_bridge.json";
inline constexpr std::string_view kSessionKeys = "dadod-session-keys.v1.json";
inline constexpr std::string_view kSessionKeysPending = "dadod-session-keys.v1.reset-pending";
inline constexpr std::string_view kEmptyCredential = "pairing credential must not be empty";

CredentialDescriptor pairing_credential_descriptor();

Result<std::optional<std::string>> load_pairing_credential(AppHandle const& app);
Result<void> store_pairing_credential(AppHandle const& app, std::string const& credential);
Result<void> delete_pairing_credential(AppHandle const& app);
// Deletes "dadod_bridge.json" of an older release; never read, never fails.
void remove_legacy_credential_store(AppHandle const& app);

Result<void> finish_session_key_store_reset(std::filesystem::path const& home);
Result<void> restore_staged_session_key_store(std::filesystem::path const& home);
// Brings a reset cut short back to a whole state: keys back with a credential, tombstone gone
// without one.
Result<void> reconcile_session_key_store_reset(std::filesystem::path const& home, bool credential_present);
// The credential and the session keys: reconcile, stage the keys, delete the credential (putting
// the keys back when that fails), drop the tombstone.
Result<void> delete_pairing_credential_and_keys(AppHandle const& app);
// Stages the keys, deletes the credential, drops the tombstone, then clears the owner's consent
// and the owner. The caller holds the lifecycle and pairing-identity locks with the bridge stopped.
Result<void> delete_pairing_identity_transaction(AppHandle const& app);

}  // namespace tavro::phone_bridge
