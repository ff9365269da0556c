/*
 * Reads, stores and removes one secret at a time across three places: the keyring holds the value,
 * a metadata store lists which secrets exist, and older plaintext stores may still hold a copy.
 * The public operations go through with_mutation_lock and hand a LockedStore to the matching inner
 * step. Storing runs keyring, index, plaintext, so the old copy is dropped only once the new one
 * is verified and listed; deleting takes the plaintext first and the index last. The index decides
 * what exists: a read does not ask the keyring for an unlisted entry.
 */
#include "credentials/credential_store.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_store_steps.hpp"
#include "credentials/secret_service_backend.hpp"

namespace tavro {

CredentialStoreState::CredentialStoreState(std::shared_ptr<SecureBackend> backend, std::string service)
    : m_backend(std::move(backend)), m_service(std::move(service)) {}

CredentialStoreState::~CredentialStoreState() = default;

std::shared_ptr<CredentialStoreState> CredentialStoreState::with_system_keyring() {
    return std::make_shared<CredentialStoreState>(std::make_shared<KeyringBackend>());
}

namespace credential_store {

namespace {

log::Logger& store_log() {
    static log::Logger& instance = log::get("credential-store");
    return instance;
}

bool is_blank(Secret const& value) { return unicode::is_blank(value.expose()); }

Result<std::shared_ptr<StoreFile>> open_store(LockedStore const& locked, std::string_view name) {
    return locked.stores().open(name);
}

}  // namespace

Error not_initialized_error() {
    return Error{"OS credential store is not initialized; restart Tavro Desktop and retry", ErrorKind::Unavailable,
                 std::nullopt};
}

Error lock_unavailable_error() {
    return Error{"OS credential store mutation lock is unavailable; restart and retry", ErrorKind::Unavailable,
                 std::nullopt};
}

Error unexpected_failure_error() {
    return Error{"OS credential store operation failed unexpectedly; restart and retry", ErrorKind::Internal,
                 std::nullopt};
}

// The pieces land mid-sentence: verb as a bare infinitive ("store", "verify", "read", "delete"),
// label without an article, detail without a final full stop, since ". Unlock or configure"
// follows it.
Error credential_store_error(std::string_view verb, std::string_view label, std::string_view detail) {
    return Error{fmt::format("OS credential store could not {} {}: {}. Unlock or configure the platform credential "
                             "store and retry; Tavro will not fall back to plaintext storage",
                             verb, label, detail),
                 ErrorKind::Unavailable, std::nullopt};
}

Result<CredentialStoreState*> lookup_state(AppHandle const& app) {
    if (!app.has_states()) return fail(not_initialized_error());
    auto state = app.states().get<CredentialStoreState>();
    if (!state) return fail(not_initialized_error());
    return *state;
}

Result<BreakableMutex::Guard> mutation_guard(CredentialStoreState& state) {
    auto guard = state.mutation_lock().lock();
    if (!guard) return fail(lock_unavailable_error());
    return std::move(*guard);
}

// The state comes first because the mutex is reached through it, and the guard is taken before the
// LockedStore is made, so code given that LockedStore runs with the lock already acquired.
Result<MutationScope> MutationScope::enter(AppHandle const& app) {
    auto* state = TRY(lookup_state(app));
    auto guard = TRY(mutation_guard(*state));
    return MutationScope(std::move(guard), LockedStore(app, *state));
}

// ---- Keyring calls ----

Result<void> secure_set_verified(LockedStore const& locked, CredentialDescriptor const& d, Secret const& value) {
    // Succeeds only when the keyring returns an equal value. migrate_legacy_inner and store_inner
    // stop at a failure here, before they touch the index or the plaintext.
    auto& backend = locked.backend();
    if (auto written = backend.set(locked.service(), d.account, value); !written) {
        return fail(credential_store_error("store", d.label, written.error().message));
    }
    // Read back at once: a keyring that silently drops or mangles a write must not leave us
    // believing the secret is safe (and then deleting its only other copy).
    auto read_back = backend.get(locked.service(), d.account);
    if (!read_back) return fail(credential_store_error("verify", d.label, read_back.error().message));
    std::optional<Secret> const& stored = *read_back;
    if (!stored)
        return fail(credential_store_error("verify", d.label, "the value was absent immediately after writing"));
    if (!(*stored == value)) {
        store_log().warn("[credential-store] The {} read back differs from what was written", d.label);
        return fail(credential_store_error("verify", d.label, "the value read back did not match the value written"));
    }
    return {};
}

Result<void> secure_delete(LockedStore const& locked, CredentialDescriptor const& d) {
    if (auto removed = locked.backend().remove(locked.service(), d.account); !removed) {
        return fail(credential_store_error("delete", d.label, removed.error().message));
    }
    return {};
}

// Returns nothing, so that the caller reports the index failure that led here and not a second one
// from the clean-up.
void discard_unlisted_entry(LockedStore const& locked, CredentialDescriptor const& d) {
    // So that no secret stays in the keyring that the index does not know of. Should this fail
    // too, the entry is still harmless: unlisted, reads ignore it and the next store overwrites it.
    if (auto removed = secure_delete(locked, d); !removed) {
        store_log().warn("[credential-store] Could not remove the unlisted entry of the {}", d.label);
    }
}

// ---- The index ----

Result<std::set<std::string>> metadata_list(StoreFiles& stores, std::string_view category) {
    auto store = stores.open(kMetadataStore);
    if (!store) return fail(ErrorKind::Io, "failed to open credential metadata: " + store.error().message);
    std::set<std::string> entries;
    auto value = (*store)->get(category);
    // A missing category is the normal empty state, since metadata_replace removes the key when
    // its last entry goes; a value of the wrong type is an error instead.
    if (!value) return entries;
    auto invalid = [] { return fail(ErrorKind::Corrupt, "credential metadata is invalid; no secret was read"); };
    if (!value->is_array()) return invalid();
    for (auto const& entry : *value) {
        // One bad entry refuses the whole category: skipping it would let the next
        // metadata_replace write the list back without it.
        if (!entry.is_string()) return invalid();
        entries.insert(entry.get<std::string>());
    }
    return entries;
}

Result<void> metadata_replace(LockedStore const& locked, std::string_view category,
                              std::set<std::string> const& entries) {
    auto store = open_store(locked, kMetadataStore);
    if (!store) return fail(ErrorKind::Io, "failed to open credential metadata: " + store.error().message);
    auto& file = **store;
    // Taken before any change, because the rollback below needs the category as it was, including
    // whether it existed at all.
    auto const previous = file.get(category);
    if (entries.empty()) {
        file.remove(category);
    } else {
        file.set(std::string(category), nlohmann::json(entries));  // a std::set is written in ascending order
    }
    auto saved = file.save();
    if (saved) return {};
    // Memory and disk must keep agreeing with the keyring: put the old category back.
    if (previous) {
        file.set(std::string(category), *previous);
    } else {
        file.remove(category);
    }
    store_log().warn("[credential-store] Could not save the credential index: {}", saved.error().message);
    if (auto restored = file.save(); !restored) {
        store_log().warn("[credential-store] Could not restore the credential index: {}", restored.error().message);
    }
    // Still a failure when the restore worked: the new entries are not recorded, and store_inner
    // and migrate_legacy_inner rely on this error to discard the keyring entry.
    return fail(ErrorKind::Io, "failed to persist non-secret credential metadata: " + saved.error().message);
}

Result<void> metadata_mark(LockedStore const& locked, CredentialDescriptor const& d) {
    auto entries = TRY(metadata_list(locked.stores(), d.index_category));
    // An entry already listed ends here, so storing a new value for a known secret does not
    // rewrite the index: marking "x" in {"a", "x"} saves nothing.
    if (!entries.insert(d.index_entry).second) return {};
    return metadata_replace(locked, d.index_category, entries);
}

Result<void> metadata_unmark(LockedStore const& locked, CredentialDescriptor const& d) {
    auto entries = TRY(metadata_list(locked.stores(), d.index_category));
    if (entries.erase(d.index_entry) == 0) return {};
    return metadata_replace(locked, d.index_category, entries);
}

// ---- Plaintext copies ----

Result<std::optional<Secret>> legacy_get(LockedStore const& locked, std::string_view store_name, std::string_view key) {
    auto store = open_store(locked, store_name);
    if (!store) {
        return fail(ErrorKind::Io, "failed to open legacy credential store for migration: " + store.error().message);
    }
    auto value = (*store)->get(key);
    if (!value) return std::optional<Secret>();
    if (!value->is_string()) {
        return fail(ErrorKind::Corrupt, "legacy credential value has an unexpected format; it was preserved");
    }
    // get_ref returns a reference into the JSON value; get<std::string>() would make one more
    // plaintext copy.
    return std::optional<Secret>(Secret(value->get_ref<std::string const&>()));
}

Result<std::vector<std::string>> legacy_keys(LockedStore const& locked, std::string_view store_name) {
    auto store = open_store(locked, store_name);
    if (!store) return fail(ErrorKind::Io, "failed to enumerate legacy credential store: " + store.error().message);
    return (*store)->keys();
}

Result<void> descriptor_legacy_delete(LockedStore const& locked, CredentialDescriptor const& d) {
    if (d.legacy_fallback == LegacyFallback::No) return {};
    auto store = open_store(locked, d.legacy_store);
    if (!store) {
        return fail(ErrorKind::Io, "failed to open legacy credential store for cleanup: " + store.error().message);
    }
    auto& file = **store;
    auto const previous = file.get(d.legacy_key);
    // Already gone counts as done and skips the save, so this step can be repeated after an
    // interrupted migration or delete.
    if (!previous) return {};
    file.remove(d.legacy_key);
    auto saved = file.save();
    if (saved) return {};
    // Keep the plaintext where it was rather than leave memory and disk disagreeing; the next
    // run or read removes it.
    file.set(d.legacy_key, *previous);
    if (auto restored = file.save(); !restored) {
        store_log().warn("[credential-store] Could not restore {}: {}", d.legacy_store, restored.error().message);
    }
    return fail(ErrorKind::Io,
                "failed to remove a migrated plaintext credential; the legacy value was preserved for retry: " +
                    saved.error().message);
}

// The caller must have ruled out a blank value, which is not checked here. A failure before the
// last step leaves the plaintext in place for another try. If only the plaintext removal fails,
// the secret is in both places, and the next read, finding it listed and in the keyring, just
// repeats the removal.
Result<Secret> migrate_legacy_inner(LockedStore const& locked, CredentialDescriptor const& d, Secret value) {
    TRY(secure_set_verified(locked, d, value));
    if (auto marked = metadata_mark(locked, d); !marked) {
        discard_unlisted_entry(locked, d);
        return fail(std::move(marked).error());
    }
    // From here the secret is safe in the keyring and listed; only then does the plaintext go.
    TRY(descriptor_legacy_delete(locked, d));
    store_log().info("[credential-store] Moved the {} from {} into the OS credential store", d.label, d.legacy_store);
    return value;
}

// ---- Steps on one secret ----

Result<std::optional<Secret>> read_inner(LockedStore const& locked, CredentialDescriptor const& d) {
    std::optional<Secret> plaintext;
    // Read before the index is consulted, because even a listed secret may have a plaintext
    // leftover to remove. A plaintext store that cannot be opened therefore fails the read, even
    // if the keyring has the value.
    if (d.legacy_fallback == LegacyFallback::Yes) plaintext = TRY(legacy_get(locked, d.legacy_store, d.legacy_key));
    auto const listed = TRY(metadata_list(locked.stores(), d.index_category));
    bool const indexed = listed.contains(d.index_entry);

    // Unlisted, so the keyring is not asked. A real plaintext value is migrated, while a blank one
    // is deleted and reported as no secret.
    if (!indexed) {
        if (!plaintext) return std::optional<Secret>();
        if (!is_blank(*plaintext)) {
            auto moved = TRY(migrate_legacy_inner(locked, d, std::move(*plaintext)));
            return std::optional<Secret>(std::move(moved));
        }
        TRY(descriptor_legacy_delete(locked, d));
        return std::optional<Secret>();
    }

    auto stored = locked.backend().get(locked.service(), d.account);
    if (!stored) return fail(credential_store_error("read", d.label, stored.error().message));
    if (stored->has_value()) {
        // The keyring copy wins without a comparison, and the plaintext is treated as a leftover.
        // If its removal fails, the read fails too and the value is not returned.
        if (plaintext) TRY(descriptor_legacy_delete(locked, d));
        return std::move(*stored);
    }
    // Listed but gone from the keyring (removed outside the application).
    if (plaintext && !is_blank(*plaintext)) {
        auto moved = TRY(migrate_legacy_inner(locked, d, std::move(*plaintext)));
        return std::optional<Secret>(std::move(moved));
    }
    if (plaintext) TRY(descriptor_legacy_delete(locked, d));
    TRY(metadata_unmark(locked, d));
    store_log().info("[credential-store] Dropped the stale index entry of the {}", d.label);
    return std::optional<Secret>();
}

Result<void> store_inner(LockedStore const& locked, CredentialDescriptor const& d, Secret const& value) {
    // Refused before the keyring is touched, so an earlier value survives an attempt to store a
    // blank one.
    if (is_blank(value)) return fail(ErrorKind::InvalidInput, d.label + " must not be empty");
    TRY(secure_set_verified(locked, d, value));
    // In the keyring, not yet in the index: only a search of the keyring finds it now.
    TRY(fault_point("credentials.keyring_written"));
    if (auto marked = metadata_mark(locked, d); !marked) {
        discard_unlisted_entry(locked, d);
        return fail(std::move(marked).error());
    }
    // A failure here is returned although the new value is already verified and listed; storing
    // again overwrites it and retries the removal.
    return descriptor_legacy_delete(locked, d);
}

Result<void> delete_inner(LockedStore const& locked, CredentialDescriptor const& d) {
    // The order matters: were the index entry removed while plaintext remained, the next read
    // would find an unlisted secret with a plaintext copy and migrate it back. The index goes last
    // so that a failed keyring removal leaves the entry listed and the delete can be repeated.
    TRY(descriptor_legacy_delete(locked, d));
    TRY(secure_delete(locked, d));
    return metadata_unmark(locked, d);
}

// ---- Public operations ----

Result<std::optional<Secret>> read(AppHandle const& app, CredentialDescriptor const& descriptor) {
    // A read takes the mutation lock too, since it may migrate plaintext, delete leftovers or drop
    // a stale index entry.
    return with_mutation_lock(app, [&](LockedStore const& locked) { return read_inner(locked, descriptor); });
}

Result<void> store(AppHandle const& app, CredentialDescriptor const& descriptor, Secret const& value) {
    return with_mutation_lock(app, [&](LockedStore const& locked) { return store_inner(locked, descriptor, value); });
}

Result<void> remove(AppHandle const& app, CredentialDescriptor const& descriptor) {
    return with_mutation_lock(app, [&](LockedStore const& locked) { return delete_inner(locked, descriptor); });
}

Result<void> store_access_token(AppHandle const& app, Secret const& value) {
    // Writes the profile-less slot, account "tavro.auth.access-token.v1", after which the "token"
    // key of "auth.json" is removed if present.
    return store(app, legacy_descriptor(ProfileCredentialKind::AccessToken), value);
}

}  // namespace credential_store
}  // namespace tavro
