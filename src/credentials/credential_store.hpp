#pragma once
// The credential store: every read, write and delete of a secret named by a CredentialDescriptor.
// It keeps three places consistent: the entry in the system credential store (through a
// SecureBackend), the non-secret index "credential-metadata.json" in the data folder, and any
// plaintext copy an older release left in a store file. Secrets are kept only in the system
// credential store; when it cannot be used an operation fails with a message that says so, and
// nothing is ever written to a file instead.
//
// Callers: any thread. Every operation here takes the process-wide mutation lock of the
// CredentialStoreState exactly once and holds it across all its keyring calls and file writes
// (the one exception is configured_profile_providers, which reads the index without it). The
// lock is not re-entrant: never call these from inside another credential operation. They block
// on D-Bus round trips; from the run-time, use the blocking pool.
//
// Errors (messages reach the page unchanged):
//   Unavailable  "OS credential store is not initialized; restart Tavro Desktop and retry"
//   Unavailable  "OS credential store mutation lock is unavailable; restart and retry"
//   Unavailable  "OS credential store could not {verb} {label}: {detail}. Unlock or configure the
//                platform credential store and retry; Tavro will not fall back to plaintext storage"
//   InvalidInput "profile id must be a UUID", "provider identifier must not be empty",
//                "{label} must not be empty"
//   Corrupt      "credential metadata is invalid; no secret was read"
//   Io           "failed to open credential metadata: {}", "failed to persist non-secret credential
//                metadata: {}" and the plaintext-file messages of the read step.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_paths.hpp"
#include "core/breakable_mutex.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "credentials/credential_descriptors.hpp"

namespace tavro {

class AppHandle;

// One entry per (service, account). Implementations need not be thread-safe: the store calls
// them only under its mutation lock. Error messages are the credential store's own text and must
// never contain a secret.
class SecureBackend {
public:
    virtual ~SecureBackend();
    // The stored value, nullopt when there is no entry.
    virtual Result<std::optional<Secret>> get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual Result<void> set(std::string_view service, std::string_view account, Secret const& value) = 0;
    // Removes the entry; a missing entry counts as removed.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
    // The accounts of every entry of the service, locked ones included: what the index may have
    // missed (a write cut off before its index mark). A backend that cannot list fails.
    virtual Result<std::vector<std::string>> accounts(std::string_view service);
    // At exit: the calls now waiting (for an unlock prompt, say) fail with ErrorKind::Cancelled,
    // and so does every later call, at once. Any thread. Nothing to do for a backend that never waits.
    virtual void cancel_pending() {}
};

// The one shared instance of the service, registered in the state registry at start-up before
// the shell is built and kept for the process life.
class CredentialStoreState {
public:
    // `service` is the service name of every entry; it must never change (a new one orphans every
    // stored secret), so only tests pass another.
    explicit CredentialStoreState(std::shared_ptr<SecureBackend> backend,
                                  std::string service = std::string(kAppIdentifier));
    ~CredentialStoreState();
    CredentialStoreState(CredentialStoreState const&) = delete;
    CredentialStoreState& operator=(CredentialStoreState const&) = delete;

    // The production state: the system keyring (Secret Service) behind the store.
    static std::shared_ptr<CredentialStoreState> with_system_keyring();

    SecureBackend& backend() const { return *m_backend; }
    std::string const& service() const { return m_service; }
    BreakableMutex& mutation_lock() { return m_mutation_lock; }

private:
    std::shared_ptr<SecureBackend> m_backend;
    std::string m_service;
    BreakableMutex m_mutation_lock;
};

namespace credential_store {

inline constexpr std::string_view kMetadataStore = "credential-metadata.json";

// Takes the mutation lock (blocking) and hands back the held guard, or the broken-lock error.
// The guard breaks the lock for good if an exception unwinds through its holder.
Result<BreakableMutex::Guard> mutation_guard(CredentialStoreState& state);

// ---- The three public operations ----
// The secret, or nullopt when it does not exist. A plaintext value still standing at the
// descriptor's older location is moved into the credential store on the way; a stale index
// entry is removed. A secret the index does not list costs no keyring call.
Result<std::optional<Secret>> read(AppHandle const& app, CredentialDescriptor const& descriptor);
// Writes, reads back and compares (a verified write), then records the secret in the index and
// removes any plaintext copy. A blank value is refused; values are stored untrimmed.
Result<void> store(AppHandle const& app, CredentialDescriptor const& descriptor, Secret const& value);
// Removes the plaintext copy, then the keyring entry, then the index entry, stopping at the first
// failure. Removing what does not exist succeeds. (Named `remove` because `delete` is a keyword.)
Result<void> remove(AppHandle const& app, CredentialDescriptor const& descriptor);

// The profile-less access token, through store().
Result<void> store_access_token(AppHandle const& app, Secret const& value);

// ---- Per-profile kinds ----
Result<std::optional<Secret>> get_profile_credential(AppHandle const& app, std::string_view profile_id,
                                                     ProfileCredentialKind kind);
Result<void> store_profile_credential(AppHandle const& app, std::string_view profile_id, ProfileCredentialKind kind,
                                      Secret const& value);

// Deletes the seven kinds (in order) and every provider secret the index lists for the profile,
// under one hold of the lock. The first failure ends it; what was deleted stays deleted, and a
// second call continues where this one stopped.
Result<void> delete_profile_credentials(AppHandle const& app, std::string_view profile_id);
// The same, leaving `keep_first` and `keep_second` in place.
Result<void> delete_profile_credentials_except(AppHandle const& app, std::string_view profile_id,
                                               ProfileCredentialKind keep_first, ProfileCredentialKind keep_second);

// ---- Provider secrets of a profile (the provider id is used exactly as given, never trimmed;
// a blank one fails with "provider identifier must not be empty" before anything else) ----
Result<std::optional<Secret>> get_profile_provider_api_key(AppHandle const& app, std::string_view profile_id,
                                                           std::string_view provider_id);
Result<void> store_profile_provider_api_key(AppHandle const& app, std::string_view profile_id,
                                            std::string_view provider_id, Secret const& value);
Result<void> clear_profile_provider_api_key(AppHandle const& app, std::string_view profile_id,
                                            std::string_view provider_id);
Result<std::optional<Secret>> get_profile_provider_oauth(AppHandle const& app, std::string_view profile_id,
                                                         std::string_view provider_id);
Result<void> store_profile_provider_oauth(AppHandle const& app, std::string_view profile_id,
                                          std::string_view provider_id, Secret const& value);
Result<void> clear_profile_provider_oauth(AppHandle const& app, std::string_view profile_id,
                                          std::string_view provider_id);

// The provider ids the profile has in `index_category` (kProviderApiKeys or kProviderOAuth), in
// ascending order, read from the index alone and without the mutation lock.
Result<std::vector<std::string>> configured_profile_providers(AppHandle const& app, std::string_view profile_id,
                                                              std::string_view index_category);

// ---- Protected settings when no profile exists (the ".v1" accounts) ----
Result<std::optional<Secret>> get_protected_setting(AppHandle const& app, ProtectedSetting setting);
// A blank value deletes the secret, any other is stored untrimmed. Writes no audit record.
Result<void> set_protected_setting(AppHandle const& app, ProtectedSetting setting, Secret const& value);

// The texts of the two refusals callers also check for themselves.
inline constexpr std::string_view kProviderIdEmpty = "provider identifier must not be empty";

}  // namespace credential_store
}  // namespace tavro
