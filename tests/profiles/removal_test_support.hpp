#pragma once
// What the removal tests share: an application over the real keyring of
// scripts/with-secret-service (an entry service of the test's own), real store files, a real
// "chat.db", the history-sync lock, the real gate and terminal table and the removal's owner steps
// as start-up fills them; two profiles with records in every table the purge clears; the removed
// one signed in at the vendor stand-in with two stored API keys and a device session. Child
// processes (this test binary again) can build the same application over the same home.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/profile_removal_owners.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "credentials/secret_service_backend.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/history_sync_lock.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"
#include "profiles/migration_test_support.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profile_purge.hpp"
#include "profiles/profile_removal.hpp"
#include "profiles/profiles.hpp"
#include "profiles/revocation_queue.hpp"
#include "support/bounded_wait.hpp"
#include "support/canary_fixtures.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/vendor_stand_in.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::profiles::test {

class RemovalApp {
public:
    explicit RemovalApp(std::string service, std::size_t blocking_threads = 2) : m_service(std::move(service)) {
        m_paths = must(AppPaths::from_environment());
        std::filesystem::create_directories(m_paths->data_dir());
        m_runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = blocking_threads}));
        start();
    }
    ~RemovalApp() {
        m_app.reset();
        m_states.reset();
        m_runtime.reset();
    }

    AppHandle& app() { return *m_app; }
    database::DbPool& pool() { return *m_pool; }
    ::tavro::test::RecordingEmitter& events() { return m_events; }
    ProfileOwnerSteps& owner_steps() { return *m_steps; }
    database::HistorySyncLock& history_sync_lock() { return *m_lock; }
    std::string const& service() const { return m_service; }
    AppPaths const& paths() const { return *m_paths; }

    void restart() { start(); }
    // Puts another backend behind the credential store (one wrapping the real keyring); a restart
    // keeps it.
    void use_keyring(std::shared_ptr<SecureBackend> backend) {
        m_keyring = std::move(backend);
        start();
    }
    // What a new launch's first opening of "chat.db" does to it (the schema preparation fills what
    // rows of older versions lack), done here again without a child process: a launch prepares each
    // file once, by its path, so the file is opened through a second path to its folder.
    void prepare_as_a_new_launch() {
        auto const alias = m_paths->data_dir().parent_path() / ("launch-" + new_uuid_v4_string());
        std::filesystem::create_directory_symlink(m_paths->data_dir(), alias);
        database::DbOpenOptions options;
        options.path = alias / "chat.db";
        options.active_profile = database::active_profile_source(*m_stores);
        options.busy_timeout = m_busy_timeout;
        auto prepared = database::init_db(options);
        std::filesystem::remove(alias);
        must(std::move(prepared));
    }
    // How long the shared connection waits on a lock another connection holds; a restart keeps it.
    // For a test that waits a lock out: each wait costs the app's full 5 s otherwise.
    void use_busy_timeout(std::chrono::milliseconds timeout) {
        m_busy_timeout = timeout;
        start();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
        auto done = boost::asio::co_spawn(m_runtime->executor(), std::move(task), boost::asio::use_future);
        return ::tavro::test::wait_bounded(done, std::chrono::seconds(90), where);
    }
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(m_runtime->executor(), std::move(task), boost::asio::use_future);
    }
    Result<void> remove(std::string const& id, bool anyway = false) {
        return run(remove_profile(*m_app, id, anyway, vendor_api_origin()));
    }

    template <typename F>
    auto db(F&& op) {
        return must(m_pool->with_connection(std::forward<F>(op)));
    }
    void sql(std::string_view statement) {
        db([&](database::Db& db) { return db.execute_batch(statement); });
    }
    std::int64_t count(std::string_view sql) {
        return db([&](database::Db& db) { return db.query_one<std::int64_t>(sql); });
    }
    Profile add(std::string const& user, std::string const& org, ProfileState state = ProfileState::Ready,
                std::int64_t created_at = 1'000) {
        return db([&](database::Db& db) {
            return create_profile(db,
                                  CreateProfileInput{.account_user_id = user,
                                                     .email = user + "@example.com",
                                                     .display_name = user,
                                                     .org_id = org,
                                                     .org_name = "Org",
                                                     .avatar_url = std::nullopt,
                                                     .state = state},
                                  created_at);
        });
    }
    std::optional<Profile> get(std::string const& id) {
        return db([&](database::Db& db) { return get_profile(db, id); });
    }
    std::vector<std::string> journal(std::string const& id) {
        return db([&](database::Db& db) {
            return db.query_all<std::string>("SELECT step FROM profile_journal WHERE profile_id = ?1 ORDER BY rowid",
                                             id);
        });
    }
    std::vector<std::string> audited(std::string const& id) {
        std::vector<std::string> events;
        for (auto const& entry : must(identity_audit::read_recent(*m_app, id)))
            events.push_back(entry.event);
        return events;
    }
    void store(std::string const& id, ProfileCredentialKind kind, std::string const& value) {
        must(credential_store::store_profile_credential(*m_app, id, kind, Secret(value)));
    }
    std::optional<std::string> stored(std::string const& id, ProfileCredentialKind kind) {
        auto value = must(credential_store::get_profile_credential(*m_app, id, kind));
        if (!value) return std::nullopt;
        return std::string(value->expose());
    }
    // The kinds of the profile the keyring still holds, and its provider keys.
    std::vector<ProfileCredentialKind> stored_kinds(std::string const& id) {
        std::vector<ProfileCredentialKind> kinds;
        for (auto const kind : kProfileCredentialKinds)
            if (stored(id, kind)) kinds.push_back(kind);
        return kinds;
    }
    // The accounts of the keyring entries of this test's service that name the profile, found by
    // searching the keyring, not through the index.
    std::vector<std::string> keyring_items(std::string const& id) {
        auto accounts = must(KeyringBackend().accounts(m_service));
        std::erase_if(accounts, [&](std::string const& account) { return account.find(id) == std::string::npos; });
        std::sort(accounts.begin(), accounts.end());
        return accounts;
    }
    std::optional<std::string> active_id() { return must(database::active_profile_id(m_app->stores())); }
    void set_active(std::string const& id) { must(set_active_profile(*m_app, *m_pool, id, 2'000)); }
    nlohmann::json store_json(std::string_view name) { return must(m_app->stores().open(name))->snapshot(); }
    void seed_store(std::string_view name, nlohmann::json const& content) {
        auto store = must(m_app->stores().open(name));
        for (auto const& [key, value] : content.items())
            store->set(key, value);
        must(store->save());
    }
    std::vector<revocation_queue::PendingRevocation> queued() {
        return must(revocation_queue::read_ledger(*m_app)).pending;
    }
    std::filesystem::path file(std::string_view name) const { return m_paths->data_dir() / std::string(name); }

private:
    void start() {
        m_app.reset();
        m_states.reset();
        m_pool.reset();
        m_stores = std::make_unique<StoreFiles>(m_paths->data_dir());
        database::DbOpenOptions options;
        options.path = m_paths->data_dir() / "chat.db";
        options.active_profile = database::active_profile_source(*m_stores);
        options.busy_timeout = m_busy_timeout;
        m_pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        m_states = std::make_unique<StateRegistry>();
        must(m_states->put(m_pool));
        std::shared_ptr<SecureBackend> keyring = m_keyring;
        if (!keyring) keyring = std::make_shared<KeyringBackend>();
        must(m_states->put(std::make_shared<CredentialStoreState>(std::move(keyring), m_service)));
        m_lock = std::make_shared<database::HistorySyncLock>();
        must(m_states->put(m_lock));
        m_steps = std::make_shared<ProfileOwnerSteps>();
        fill_profile_removal_steps(*m_steps);
        must(m_states->put(m_steps));
        must(m_states->put(gate::ToolAuthorizationState::for_data_dir(m_paths->data_dir())));
        must(m_states->put(std::make_shared<terminals::TerminalState>(m_events, m_paths->data_dir())));
        m_app.emplace(AppHandle::Services{.paths = &*m_paths,
                                          .stores = m_stores.get(),
                                          .states = m_states.get(),
                                          .events = &m_events,
                                          .runtime = m_runtime.get()});
    }

    std::string m_service;
    std::optional<AppPaths> m_paths;
    ::tavro::test::RecordingEmitter m_events;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<StoreFiles> m_stores;
    std::shared_ptr<database::DbPool> m_pool;
    std::shared_ptr<database::HistorySyncLock> m_lock;
    std::shared_ptr<SecureBackend> m_keyring;  // set by use_keyring
    std::chrono::milliseconds m_busy_timeout = database::kBusyTimeout;
    std::shared_ptr<ProfileOwnerSteps> m_steps;
    std::unique_ptr<StateRegistry> m_states;
    std::optional<AppHandle> m_app;
};

// The canary rows of tests/support/canary_fixtures.hpp for a profile.
inline std::string records_sql(std::string const& tag, std::string const& profile_id, std::string const& canary) {
    return ::tavro::test::canary_records_sql(tag, profile_id, canary, profile_scope_prefix(profile_id) + "scope");
}

// Every row of every table but the registry's, one text per row, sorted.
inline std::vector<std::string> dump_rows(RemovalApp& app) {
    return app.db([](database::Db& db) { return ::tavro::test::dump_all_rows(db); });
}

using ::tavro::test::rows_without;

// The removed profile as the tests sign it in: the vendor's current session, two stored keys
// (the API key and the skill key) whose records the vendor lists, beside a key of someone else.
struct SignedIn {
    std::string access;
    std::string refresh;
    std::string session_id;
};
inline constexpr char kKeyRecords[] =
    R"([{"id":"rec-a","key_id":"ka","revoked_at":null},{"id":"rec-other","key_id":"kother","revoked_at":null},)"
    R"({"id":"rec-b","key_id":"kb","revoked_at":null}])";

inline SignedIn sign_in_removed(RemovalApp& app, support::VendorStandIn& vendor, Profile const& profile) {
    SignedIn tokens{
        .access = "access-" + profile.id, .refresh = "refresh-" + profile.id, .session_id = new_uuid_v4_string()};
    vendor.set_session(
        {.access_token = tokens.access, .refresh_token = tokens.refresh, .session_id = tokens.session_id});
    vendor.set_api_keys(profile.org_id, kKeyRecords);
    app.store(profile.id, ProfileCredentialKind::AccessToken, tokens.access);
    app.store(profile.id, ProfileCredentialKind::RefreshToken, tokens.refresh);
    app.store(profile.id, ProfileCredentialKind::UserSessionId, tokens.session_id);
    app.store(profile.id, ProfileCredentialKind::ApiKey, "tavro_ka_secret");
    app.store(profile.id, ProfileCredentialKind::SkillApiKey, "tavro_kb_secret");
    return tokens;
}

// Whether every listed record of the organization with one of these key ids is revoked.
inline bool keys_revoked(support::VendorStandIn& vendor, std::string const& org, std::set<std::string> const& ids) {
    auto const records = nlohmann::json::parse(vendor.api_keys(org));
    for (auto const& record : records) {
        if (ids.contains(record.at("key_id").get<std::string>()) && record.at("revoked_at").is_null()) return false;
    }
    return true;
}

}  // namespace tavro::profiles::test
