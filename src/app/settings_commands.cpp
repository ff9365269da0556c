#include "app/settings_commands.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/build_info.hpp"
#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "database/active_profile.hpp"
#include "market/polymarket_credentials.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/revocation_queue.hpp"

namespace tavro {

namespace {

constexpr std::string_view kCryptoWalletLegacyStore = "crypto-wallet.json";

Result<std::optional<std::string>> read_protected(AppHandle& app, ProtectedSetting setting,
                                                  std::optional<std::string> const& profile_id) {
    // Read even when the page named a profile: a settings store that cannot be read fails the
    // command either way.
    auto const active = TRY(database::active_profile_id(app.stores()));
    auto const& profile = profile_id ? profile_id : active;
    auto const secret = profile ? TRY(credential_store::get_profile_credential(app, *profile, profile_kind(setting)))
                                : TRY(credential_store::get_protected_setting(app, setting));
    if (!secret) return std::optional<std::string>();
    return std::optional<std::string>(std::string(secret->expose()));
}

Result<void> write_protected(AppHandle& app, ProtectedSetting setting, Secret const& value,
                             std::optional<std::string> const& profile_id) {
    auto const active = TRY(database::active_profile_id(app.stores()));
    auto const& profile = profile_id ? profile_id : active;
    if (!profile) return credential_store::set_protected_setting(app, setting, value);

    auto const descriptor = TRY(CredentialDescriptor::profile(*profile, profile_kind(setting)));
    bool const clearing = unicode::is_blank(value.expose());
    if (clearing) {
        TRY(credential_store::remove(app, descriptor));
    } else {
        TRY(credential_store::store(app, descriptor, value));
    }
    // The change is made; a lost audit line must not report it as failed.
    auto audited = identity_audit::append(
        app, *profile, clearing ? "profile_credential_deleted" : "profile_credential_stored", "protected slot");
    if (!audited) {
        static log::Logger& logger = log::get("settings");
        logger.warn("[settings] Could not audit a protected setting change: {}", audited.error().message);
    }
    return {};
}

// What the backend keeps in store files for itself: a page write could skip a profile switch's
// checks (the active id), block every revocation drain (the ledger) or hide a secret from the
// credential store's clean-up (its index). Their owners write them through their own functions.
// The prediction market's and the crypto wallet's older files hold their keys in clear.
constexpr std::string_view kBackendStores[] = {credential_store::kMetadataStore, polymarket::kLegacyStore,
                                               kCryptoWalletLegacyStore};
struct BackendKey {
    std::string_view store;
    std::string_view key;
};
constexpr BackendKey kBackendKeys[] = {
    {kSettingsStore, profiles::kActiveProfileKey},
    {kSettingsStore, revocation_queue::kLedgerKey},
};

// Compared exactly, like the protected pairs: another spelling names another file or key.
Result<void> refuse_backend_setting(std::string_view store, std::string_view key) {
    for (auto const backend : kBackendStores) {
        if (store == backend) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("{} is kept by the backend and cannot be read or written as a setting", store));
        }
    }
    for (auto const& backend : kBackendKeys) {
        if (store == backend.store && key == backend.key) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("\"{}\" of {} is kept by the backend and cannot be read or written as a setting",
                                    key, store));
        }
    }
    return {};
}

}  // namespace

Result<void> check_store_name(std::string_view store) {
    bool plain = !store.empty() && store.front() != '.' && store.find("..") == std::string_view::npos;
    for (char c : store) {
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        plain = plain && allowed;
    }
    if (!plain) {
        return fail(ErrorKind::InvalidInput,
                    "store must be a plain file name of letters, digits, '.', '_' and '-' in the application data "
                    "folder");
    }
    return {};
}

Result<std::optional<std::string>> get_setting(AppHandle& app, std::string const& store, std::string const& key,
                                               std::optional<std::string> const& profile_id) {
    TRY(check_store_name(store));
    TRY(refuse_backend_setting(store, key));
    if (auto setting = protected_setting(store, key)) return read_protected(app, *setting, profile_id);

    auto file = TRY(app.stores().open(store));
    auto const value = file->get(key);
    if (!value || !value->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(value->get<std::string>());
}

Result<void> set_setting(AppHandle& app, std::string const& store, std::string key, std::string value,
                         std::optional<std::string> const& profile_id) {
    TRY(check_store_name(store));
    TRY(refuse_backend_setting(store, key));
    if (auto setting = protected_setting(store, key)) {
        Secret const secret = Secret::take(value);
        return write_protected(app, *setting, secret, profile_id);
    }
    auto file = TRY(app.stores().open(store));
    file->set(std::move(key), std::move(value));
    return file->save();
}

std::string greet(std::string const& name) {
    return "Hello, " + name + "! This greeting came from the Tavro desktop backend.";
}

nlohmann::ordered_json get_build_info() { return to_json(build_info()); }

}  // namespace tavro
