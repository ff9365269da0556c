#pragma once
// The unlocked steps of the credential store, for the operations that hold its mutation lock
// (credential_store*.cpp and legacy_credentials.cpp only). Every step takes a LockedStore, and
// only a MutationScope makes one: a step can't be reached without holding the lock, and nothing
// here takes it again, which is what keeps the non-re-entrant lock from deadlocking.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"

namespace tavro::credential_store {

// What a holder of the mutation lock works with.
class LockedStore {
public:
    SecureBackend& backend() const { return m_state->backend(); }
    std::string const& service() const { return m_state->service(); }
    StoreFiles& stores() const { return m_app->stores(); }
    AppHandle const& app() const { return *m_app; }

private:
    friend class MutationScope;
    LockedStore(AppHandle const& app, CredentialStoreState& state) : m_app(&app), m_state(&state) {}
    AppHandle const* m_app;
    CredentialStoreState* m_state;
};

// The held mutation lock of the application's CredentialStoreState.
class MutationScope {
public:
    // Looks the state up ("... is not initialized ...") and blocks for the lock ("... mutation
    // lock is unavailable ...").
    static Result<MutationScope> enter(AppHandle const& app);
    LockedStore const& store() const { return m_store; }

private:
    MutationScope(BreakableMutex::Guard guard, LockedStore store) : m_guard(std::move(guard)), m_store(store) {}
    BreakableMutex::Guard m_guard;
    LockedStore m_store;
};

// The application's state, or the not-initialized error.
Result<CredentialStoreState*> lookup_state(AppHandle const& app);

Error not_initialized_error();
Error lock_unavailable_error();
// What an operation answers when an exception escaped it (the lock is then broken).
Error unexpected_failure_error();

// Runs `body(LockedStore const&)` under the mutation lock. An exception escaping the body breaks
// the lock for good and is answered as an error: nothing throws out of the credential store.
template <class F>
auto with_mutation_lock(AppHandle const& app, F&& body) -> std::invoke_result_t<F&, LockedStore const&> {
    try {
        auto scope = MutationScope::enter(app);
        if (!scope) return fail(std::move(scope).error());
        return body(scope->store());
    } catch (...) {
        // The exception's text is not passed on: it could quote data the step was handling.
        return fail(unexpected_failure_error());
    }
}

// ---- Steps on one secret ----
Result<std::optional<Secret>> read_inner(LockedStore const& locked, CredentialDescriptor const& descriptor);
Result<void> store_inner(LockedStore const& locked, CredentialDescriptor const& descriptor, Secret const& value);
Result<void> delete_inner(LockedStore const& locked, CredentialDescriptor const& descriptor);

// ---- Keyring calls with the credential-store message ----
// set, then get at once and compare byte for byte. A failed check leaves the entry as written;
// it is not indexed, so reads ignore it and the next store overwrites it.
Result<void> secure_set_verified(LockedStore const& locked, CredentialDescriptor const& descriptor,
                                 Secret const& value);
Result<void> secure_delete(LockedStore const& locked, CredentialDescriptor const& descriptor);
// secure_delete of an entry that a failed mark left unlisted; a failure is only logged.
void discard_unlisted_entry(LockedStore const& locked, CredentialDescriptor const& descriptor);
// "OS credential store could not {verb} {label}: {detail}. ..."
Error credential_store_error(std::string_view verb, std::string_view label, std::string_view detail);

// ---- The index ----
// The entries of a category (empty when it is missing). Needs no lock: the listing reads it too.
Result<std::set<std::string>> metadata_list(StoreFiles& stores, std::string_view category);
Result<void> metadata_mark(LockedStore const& locked, CredentialDescriptor const& descriptor);
Result<void> metadata_unmark(LockedStore const& locked, CredentialDescriptor const& descriptor);
// Writes a category (removed when `entries` is empty). A failed save is rolled back in memory
// and on disk.
Result<void> metadata_replace(LockedStore const& locked, std::string_view category,
                              std::set<std::string> const& entries);

// ---- Plaintext copies of older releases ----
Result<std::optional<Secret>> legacy_get(LockedStore const& locked, std::string_view store, std::string_view key);
Result<std::vector<std::string>> legacy_keys(LockedStore const& locked, std::string_view store);
Result<void> descriptor_legacy_delete(LockedStore const& locked, CredentialDescriptor const& descriptor);
// Moves one plaintext value into the credential store: verified write, mark, then remove the
// plaintext. Answers the value.
Result<Secret> migrate_legacy_inner(LockedStore const& locked, CredentialDescriptor const& descriptor, Secret value);

}  // namespace tavro::credential_store
