#include "profiles/profile_access_revocation.hpp"

#include <utility>

#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "credentials/credential_store.hpp"
#include "database/connection.hpp"
#include "profiles/profiles.hpp"
#include "profiles/revocation_queue.hpp"
#include "profiles/vendor_revocations.hpp"

namespace tavro::profiles {

namespace {

constexpr std::string_view kVendorKeyPrefix = "tavro_";
constexpr std::string_view kPreciseSessionStep = "session_revoked_precise";

Result<std::optional<std::string>> read_profile_secret(AppHandle const& app, std::string_view profile_id,
                                                       ProfileCredentialKind kind) {
    auto stored = TRY(credential_store::get_profile_credential(app, profile_id, kind));
    if (!stored) return std::optional<std::string>();
    return std::optional<std::string>(std::string(stored->expose()));
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_stored_session_id(AppHandle& app,
                                                                                  std::string const& profile_id) {
    auto read = co_await run_blocking(
        app.runtime(), [&] { return read_profile_secret(app, profile_id, ProfileCredentialKind::UserSessionId); });
    co_return read;
}

}  // namespace

std::optional<std::string> key_id_of(std::string_view stored_key) {
    if (!stored_key.starts_with(kVendorKeyPrefix)) return std::nullopt;
    auto const rest = stored_key.substr(kVendorKeyPrefix.size());
    return std::string(rest.substr(0, rest.find('_')));
}

std::vector<std::string> stored_profile_key_ids(AppHandle const& app, std::string_view profile_id) {
    std::vector<std::string> ids;
    for (auto const kind : {ProfileCredentialKind::ApiKey, ProfileCredentialKind::SkillApiKey}) {
        auto stored = credential_store::get_profile_credential(app, profile_id, kind);
        if (!stored || !*stored) continue;
        if (auto id = key_id_of((*stored)->expose())) ids.push_back(std::move(*id));
    }
    return ids;
}

boost::asio::awaitable<Result<bool>> revoke_profile_session(AppHandle& app, http::HttpClient& client,
                                                            database::DbPool& pool, std::string profile_id,
                                                            std::string api_base) {
    auto const limit = revocation_queue::kSettleRequestTimeLimit;
    auto first = co_await read_stored_session_id(app, profile_id);
    auto const initial = CO_TRY(std::move(first));
    if (initial) {
        for (int attempt = 1; attempt <= kSessionRevocationAttempts; ++attempt) {
            auto before_read = co_await read_stored_session_id(app, profile_id);
            auto const before = CO_TRY(std::move(before_read));
            if (!before) co_return fail(ErrorKind::NotFound, std::string(kSessionDisappeared));
            auto revoked = co_await revoke_device_session(app, client, profile_id, api_base, *before, limit);
            auto after_read = co_await read_stored_session_id(app, profile_id);
            auto const after = CO_TRY(std::move(after_read));
            if (after == before) {
                CO_TRY(std::move(revoked));
                co_return false;
            }
            // Rotated (or gone) while it was being revoked: that outcome says nothing about the new one.
        }
        co_return fail(ErrorKind::Busy, std::string(kSessionKeptRotating));
    }

    auto token_read = co_await run_blocking(
        app.runtime(), [&] { return read_profile_secret(app, profile_id, ProfileCredentialKind::AccessToken); });
    auto const token = CO_TRY(std::move(token_read));
    if (!token) {
        auto journaled = co_await run_blocking(app.runtime(), [&] {
            return pool.with_connection(
                [&](database::Db& db) { return journal_has_step(db, profile_id, kPreciseSessionStep); });
        });
        co_return !CO_TRY(std::move(journaled));
    }
    auto signed_out = co_await revoke_account_sessions(app, client, profile_id, api_base, limit);
    CO_TRY(std::move(signed_out));
    co_return true;
}

}  // namespace tavro::profiles
