/*
 * Keeps the pairing credential in the OS credential store and deletes it together with the
 * session-key file as one staged operation. The key file is first renamed to a pending name, then
 * the credential is deleted, then the pending file is removed. Whatever remains after an
 * interruption therefore shows which way to go: the next reset reads the credential, looks for the
 * pending file and finishes or undoes the earlier one. Loading, storing and deleting the
 * credential first check that the store is registered, and after a success they also drop the
 * legacy file.
 */
#include "phone_bridge/pairing_credential.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_store.hpp"
#include "phone_bridge/bridge_paths.hpp"
#include "phone_bridge/bridge_settings.hpp"

namespace tavro::phone_bridge {

namespace fs = std::filesystem;

namespace {

log::Logger& credential_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

// Checks only that the store's state is registered; the read, store or remove that follows can
// still fail by itself.
Result<void> open_entry(AppHandle const& app) {
    if (!app.states().get<CredentialStoreState>()) {
        return fail(ErrorKind::Unavailable,
                    "failed to open pairing credential store: OS credential store is not initialized; restart "
                    "Tavro Desktop and retry");
    }
    return {};
}

// A status error reads as absent, and a symlink is followed, so a dangling one is absent too.
bool path_exists(fs::path const& path) {
    std::error_code error;
    auto const status = fs::status(path, error);
    return !error && fs::exists(status);
}

std::string system_text(std::error_code const& error) { return error.message(); }

}  // namespace

CredentialDescriptor pairing_credential_descriptor() {
    return CredentialDescriptor{.account = std::string(kPairingAccount),
                                .label = "pairing credential",
                                .legacy_store = {},
                                .legacy_key = {},
                                .index_category = std::string(kFixedCredentials),
                                .index_entry = std::string(kPairingAccount),
                                .legacy_fallback = LegacyFallback::No};
}

void remove_legacy_credential_store(AppHandle const& app) {
    auto const& data = app.paths().data_dir();
    // With an empty folder the joined path would be relative, and the removal would hit the
    // working directory.
    if (data.empty()) return;
    std::error_code ignored;
    fs::remove(data / kLegacyCredentialFile, ignored);
}

Result<std::optional<std::string>> load_pairing_credential(AppHandle const& app) {
    TRY(open_entry(app));
    auto read = credential_store::read(app, pairing_credential_descriptor());
    if (!read) return fail(read.error().kind, "failed to load pairing credential: " + read.error().message);
    remove_legacy_credential_store(app);
    // An empty optional in a successful result means that nothing is stored; callers must keep it
    // apart from an error.
    if (!*read) return std::optional<std::string>{};
    return std::optional<std::string>{std::string((*read)->expose())};
}

Result<void> store_pairing_credential(AppHandle const& app, std::string const& credential) {
    // Refused before the store is touched, so an existing credential stays as it was.
    if (unicode::is_blank(credential)) return fail(ErrorKind::InvalidInput, std::string(kEmptyCredential));
    TRY(open_entry(app));
    auto stored = credential_store::store(app, pairing_credential_descriptor(), Secret(credential));
    if (!stored) return fail(stored.error().kind, "failed to store pairing credential: " + stored.error().message);
    remove_legacy_credential_store(app);
    return {};
}

Result<void> delete_pairing_credential(AppHandle const& app) {
    TRY(open_entry(app));
    auto removed = credential_store::remove(app, pairing_credential_descriptor());
    if (!removed) return fail(removed.error().kind, "failed to delete pairing credential: " + removed.error().message);
    remove_legacy_credential_store(app);
    return {};
}

Result<void> finish_session_key_store_reset(fs::path const& home) {
    std::error_code error;
    bool const removed = fs::remove(home / kSessionKeysPending, error);
    if (error) return fail(ErrorKind::Io, "failed to remove reset Dadod session keys: " + system_text(error));
    // Already gone is a success with nothing to sync, so a repeated call does no harm.
    if (!removed) return {};
    return sync_directory(home);
}

Result<void> restore_staged_session_key_store(fs::path const& home) {
    // On POSIX a rename silently replaces its target, so live keys would be lost without this
    // check.
    if (path_exists(home / kSessionKeys))
        return fail(ErrorKind::AlreadyExists, "Dadod session-key store already exists while restoring reset");
    std::error_code error;
    fs::rename(home / kSessionKeysPending, home / kSessionKeys, error);
    if (error) return fail(ErrorKind::Io, "failed to restore Dadod session keys: " + system_text(error));
    return sync_directory(home);
}

Result<void> reconcile_session_key_store_reset(fs::path const& home, bool credential_present) {
    if (!path_exists(home / kSessionKeysPending)) return {};
    // Cut short before the credential was deleted: pending file and credential exist, so the keys
    // are renamed back. Cut short after it: only the pending file exists, so it is removed.
    return credential_present ? restore_staged_session_key_store(home) : finish_session_key_store_reset(home);
}

Result<void> delete_pairing_credential_and_keys(AppHandle const& app) {
    auto home = dadod_home_dir(app);
    if (!home) return fail(ErrorKind::NotFound, "failed to resolve Dadod session key store directory");
    auto credential = TRY(load_pairing_credential(app));
    TRY(reconcile_session_key_store_reset(*home, credential.has_value()));
    if (path_exists(*home / kSessionKeysPending))
        return fail(ErrorKind::AlreadyExists, "Dadod session-key reset is already pending");
    bool staged = false;
    if (path_exists(*home / kSessionKeys)) {
        std::error_code error;
        fs::rename(*home / kSessionKeys, *home / kSessionKeysPending, error);
        if (error) return fail(ErrorKind::Io, "failed to stage Dadod session keys for reset: " + system_text(error));
        staged = true;
        // The rename must be on disk before the credential goes. If this sync fails, the
        // credential is still there and the next reconcile puts the keys back.
        TRY(sync_directory(*home));
    }
    if (auto deleted = delete_pairing_credential(app); !deleted) {
        if (!staged) return deleted;
        if (auto restored = restore_staged_session_key_store(*home); !restored) {
            return fail(deleted.error().kind, deleted.error().message + "; failed to restore Dadod session keys: " +
                                                  restored.error().message);
        }
        return deleted;
    }
    if (staged) {
        // The credential is gone by now, so the reset counts as done; a leftover pending file is
        // removed by the next reconcile.
        if (auto finished = finish_session_key_store_reset(*home); !finished) {
            credential_log().warn("[DadodBridge] Failed to remove reset session-key tombstone: {}",
                                  finished.error().message);
        }
    }
    return {};
}

Result<void> delete_pairing_identity_transaction(AppHandle const& app) {
    TRY(delete_pairing_credential_and_keys(app));
    TRY(clear_shared_consent(app));
    return clear_owner_profile_id(app);
}

}  // namespace tavro::phone_bridge
