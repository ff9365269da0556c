#pragma once
// What the first-profile tests share: an application over the real keyring of
// scripts/with-secret-service (an entry service of the test's own), real store files and a real
// "chat.db" in the private home of a TempAppData, a recording emitter and a run-time; a pre-profile
// installation to migrate (ownerless rows in the seven tables, profile-less tokens signed in at the
// vendor stand-in, a wallet file) and a test owner in every slot of the owner-step registry.
//
// The application can also be built by a child process (the test binary run again) over the same
// home, keyring service and stand-in, to resume what a killed child left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_service_backend.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_wallet.hpp"
#include "profiles/profiles.hpp"
#include "support/bounded_wait.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::profiles::test {

using ::tavro::test::must;

inline bool env_present(char const* name) {
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Only a throw-away keyring may be written to; without one the test skips (or fails when the
// wrapper promised one).
#define TAVRO_REQUIRE_THROWAWAY_KEYRING()                                                                    \
    do {                                                                                                     \
        if (!::tavro::profiles::test::env_present("TAVRO_REQUIRE_SECRET_SERVICE")) {                         \
            GTEST_SKIP() << "needs the throw-away keyring of scripts/with-secret-service";                   \
        }                                                                                                    \
        if (!::tavro::secret_service_reachable()) FAIL() << "the Secret Service does not answer on the bus"; \
    } while (false)

// The seven ownership tables, one ownerless row each.
inline constexpr char kOwnerlessRows[] =
    "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c1', NULL, 't', 1);"
    "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES "
    "('m1', NULL, 't', 1, 'done', 1, 1);"
    "INSERT INTO runs (id, profile_id, objective, created_at, updated_at) VALUES ('r1', NULL, 'o', 1, 1);"
    "INSERT INTO runtime_sessions (id, profile_id, title, created_at, updated_at) VALUES ('s1', NULL, 't', 1, 1);"
    "INSERT INTO archived_employees (id, profile_id, slug, name, mode, avatar_seed, archived_at) VALUES "
    "('e1', NULL, 's', 'n', 'm', 'a', 1);"
    "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
    "('conversations', 'c1', NULL, 'upsert', 1);"
    "INSERT INTO pending_memory_source_erase (source_uri, profile_id, enqueued_at) VALUES ('u1', NULL, 1);";

inline constexpr char kCountOwnerless[] =
    "SELECT (SELECT COUNT(*) FROM conversations WHERE profile_id IS NULL) + "
    "(SELECT COUNT(*) FROM meetings WHERE profile_id IS NULL) + "
    "(SELECT COUNT(*) FROM runs WHERE profile_id IS NULL) + "
    "(SELECT COUNT(*) FROM runtime_sessions WHERE profile_id IS NULL) + "
    "(SELECT COUNT(*) FROM archived_employees WHERE profile_id IS NULL) + "
    "(SELECT COUNT(*) FROM sync_outbox WHERE profile_id IS NULL) + "
    "(SELECT COUNT(*) FROM pending_memory_source_erase WHERE profile_id IS NULL)";

// A stand-in owner of account-wide state, kept in "owner-state.json": moves "legacy:{slot}" to
// "{profile}:{slot}" (write before delete, so a repeat after a kill completes the move) and
// records every call. The lease-ledger owner also writes the organization it was given.
inline constexpr std::string_view kOwnerStore = "owner-state.json";
inline std::string slot_name(OwnerStep slot) {
    switch (slot) {
        case OwnerStep::SkillSecretBroker:
            return "skill_secret_broker";
        case OwnerStep::PredictionMarket:
            return "prediction_market";
        case OwnerStep::TerminalDescriptors:
            return "terminal_descriptors";
        case OwnerStep::LeaseLedger:
            return "lease_ledger";
        case OwnerStep::GateUnownedRecords:
            return "gate_unowned_records";
        default:
            return "?";  // the removal's slots
    }
}
inline constexpr OwnerStep kAllSlots[] = {OwnerStep::SkillSecretBroker, OwnerStep::PredictionMarket,
                                          OwnerStep::TerminalDescriptors, OwnerStep::LeaseLedger,
                                          OwnerStep::GateUnownedRecords};

struct OwnerCalls {
    std::mutex mutex;
    std::vector<std::string> calls;  // slot names in call order
    std::optional<OwnerStep> failing;
};

inline std::shared_ptr<ProfileOwnerSteps> test_owner_steps(std::shared_ptr<OwnerCalls> calls) {
    auto steps = std::make_shared<ProfileOwnerSteps>();
    for (auto const slot : kAllSlots) {
        steps->set(slot, [slot, calls](AppHandle& app, Profile const& profile) -> boost::asio::awaitable<Result<void>> {
            {
                std::lock_guard lock(calls->mutex);
                calls->calls.push_back(slot_name(slot));
                if (calls->failing == slot) co_return fail(ErrorKind::Io, "owner refused: " + slot_name(slot));
            }
            auto store = app.stores().open(kOwnerStore);
            if (!store) co_return fail(std::move(store).error());
            auto const legacy = (*store)->get("legacy:" + slot_name(slot));
            if (!legacy) co_return Result<void>{};
            nlohmann::json value = *legacy;
            if (slot == OwnerStep::LeaseLedger) value = {{"entry", *legacy}, {"org", profile.org_id}};
            (*store)->set(profile.id + ":" + slot_name(slot), value);
            auto saved = (*store)->save();
            if (!saved) co_return saved;
            (*store)->remove("legacy:" + slot_name(slot));
            co_return (*store)->save();
        });
    }
    return steps;
}

class MigrationApp {
public:
    // Over the home a TempAppData of this process (or the parent's) put in the environment.
    explicit MigrationApp(std::string service, bool with_owners = true) : m_service(std::move(service)) {
        m_paths = must(AppPaths::from_environment());
        std::filesystem::create_directories(m_paths->data_dir());
        m_runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
        m_with_owners = with_owners;
        start();
    }
    ~MigrationApp() { m_runtime.reset(); }

    AppHandle& app() { return *m_app; }
    database::DbPool& pool() { return *m_pool; }
    ::tavro::test::RecordingEmitter& events() { return m_events; }
    OwnerCalls& owner_calls() { return *m_calls; }
    AppPaths const& paths() const { return *m_paths; }
    std::string const& service() const { return m_service; }

    // Memory gone, files and keyring kept: as a new process would find them.
    void restart() { start(); }

    template <class T>
    T run(boost::asio::awaitable<T> task, std::source_location where = std::source_location::current()) {
        auto done = boost::asio::co_spawn(m_runtime->executor(), std::move(task), boost::asio::use_future);
        return ::tavro::test::wait_bounded(done, std::chrono::seconds(60), where);
    }
    Result<void> migrate(Clock const& clock = system_clock()) {
        return run(run_startup_migration(*m_app, *m_pool, vendor_api_origin(), clock));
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
    std::vector<Profile> profiles() { return db(list_profiles); }
    std::vector<std::string> journal(std::string const& profile_id) {
        return db([&](database::Db& db) {
            return db.query_all<std::string>("SELECT step FROM profile_journal WHERE profile_id = ?1 ORDER BY rowid",
                                             profile_id);
        });
    }
    std::optional<std::string> active_id() { return must(database::active_profile_id(m_app->stores())); }

    void store_legacy(ProfileCredentialKind kind, std::string const& value) {
        must(credential_store::store(*m_app, legacy_descriptor(kind), Secret(value)));
    }
    std::optional<std::string> legacy(ProfileCredentialKind kind) {
        return text_of(must(credential_store::read(*m_app, legacy_descriptor(kind))));
    }
    void store_profile(std::string const& profile_id, ProfileCredentialKind kind, std::string const& value) {
        must(credential_store::store_profile_credential(*m_app, profile_id, kind, Secret(value)));
    }
    std::optional<std::string> of_profile(std::string const& profile_id, ProfileCredentialKind kind) {
        return text_of(must(credential_store::get_profile_credential(*m_app, profile_id, kind)));
    }

    std::filesystem::path file(std::string_view name) const { return m_paths->data_dir() / std::string(name); }
    std::optional<std::string> bytes_of(std::string_view name) const {
        std::ifstream in(file(name), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    nlohmann::json store_json(std::string_view name) { return must(m_app->stores().open(name))->snapshot(); }
    void seed_store(std::string_view name, nlohmann::json const& content) {
        auto store = must(m_app->stores().open(name));
        for (auto const& [key, value] : content.items())
            store->set(key, value);
        must(store->save());
    }

private:
    static std::optional<std::string> text_of(std::optional<Secret> const& secret) {
        if (!secret) return std::nullopt;
        return std::string(secret->expose());
    }

    void start() {
        m_app.reset();
        m_pool.reset();
        m_stores = std::make_unique<StoreFiles>(m_paths->data_dir());
        database::DbOpenOptions options;
        options.path = m_paths->data_dir() / "chat.db";
        options.active_profile = database::active_profile_source(*m_stores);
        m_pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        m_states = std::make_unique<StateRegistry>();
        must(m_states->put(m_pool));
        must(m_states->put(std::make_shared<CredentialStoreState>(std::make_shared<KeyringBackend>(), m_service)));
        if (m_with_owners) must(m_states->put(test_owner_steps(m_calls)));
        m_app.emplace(AppHandle::Services{.paths = &*m_paths,
                                          .stores = m_stores.get(),
                                          .states = m_states.get(),
                                          .events = &m_events,
                                          .runtime = m_runtime.get()});
    }

    std::string m_service;
    bool m_with_owners = true;
    std::optional<AppPaths> m_paths;
    std::shared_ptr<OwnerCalls> m_calls = std::make_shared<OwnerCalls>();
    ::tavro::test::RecordingEmitter m_events;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<StoreFiles> m_stores;
    std::shared_ptr<database::DbPool> m_pool;
    std::unique_ptr<StateRegistry> m_states;
    std::optional<AppHandle> m_app;
};

using support::VendorStandIn;

inline constexpr char kUserId[] = "user-ada";
inline constexpr char kOrgId[] = "org-ada";

// Removes every keyring entry of the service. The keyring of scripts/with-secret-service lives for a
// whole shard, and its daemon rewrites and searches all its items at each call: hundreds of tests'
// leftovers would slow every later call.
inline void forget_keyring_service(std::string const& service) {
    KeyringBackend keyring;
    for (auto const& account : keyring.accounts(service).value_or(std::vector<std::string>{}))
        (void)keyring.remove(service, account);
}

// The entries of a test's services go when the test ends.
class ForgetTestServices : public testing::EmptyTestEventListener {
public:
    static void remember(std::string service) {
        static ForgetTestServices* const listener = [] {
            auto* made = new ForgetTestServices;
            testing::UnitTest::GetInstance()->listeners().Append(made);  // owned by GoogleTest
            return made;
        }();
        std::lock_guard lock(listener->m_mutex);
        listener->m_services.push_back(std::move(service));
    }
    void OnTestEnd(testing::TestInfo const&) override {
        std::vector<std::string> services;
        {
            std::lock_guard lock(m_mutex);
            services.swap(m_services);
        }
        for (auto const& service : services)
            forget_keyring_service(service);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_services;
};

inline std::string test_service() {
    auto service = "ai.tavro.test.migration." + new_uuid_v4_string();
    ForgetTestServices::remember(service);
    return service;
}

// The account signed in at the stand-in, as a pre-profile release left it: the vendor's tokens in
// the profile-less slots.
struct VendorTokens {
    std::string access;
    std::string refresh;
    std::string session_id;
};

inline VendorTokens sign_in_at_vendor(MigrationApp& app, VendorStandIn& vendor) {
    vendor.add_account({.email = "ada@example.com",
                        .password = "pw",
                        .user_id = kUserId,
                        .name = "Ada",
                        .org_id = kOrgId,
                        .org_name = "Ada's workspace"});
    auto client = must(http::HttpClient::create(app.app().runtime().executor()));
    http::Request request;
    request.method = "POST";
    request.url = vendor.origin() + "/auth/login";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = R"({"email":"ada@example.com","password":"pw"})";
    auto const response = must(app.run(client->send(std::move(request))));
    auto const data = nlohmann::json::parse(response.body).at("data");
    VendorTokens tokens{.access = data.at("access_token").get<std::string>(),
                        .refresh = data.at("refresh_token").get<std::string>(),
                        .session_id = data.value("session_id", std::string())};
    return tokens;
}

// Everything a pre-profile release leaves: ownerless rows, tokens and session id in the
// profile-less slots, the plain-text wallet, account-wide state of every owner.
inline VendorTokens seed_pre_profile_installation(MigrationApp& app, VendorStandIn& vendor, bool access_token = true) {
    app.sql(kOwnerlessRows);
    auto const tokens = sign_in_at_vendor(app, vendor);
    if (access_token) app.store_legacy(ProfileCredentialKind::AccessToken, tokens.access);
    app.store_legacy(ProfileCredentialKind::RefreshToken, tokens.refresh);
    if (!tokens.session_id.empty()) app.store_legacy(ProfileCredentialKind::UserSessionId, tokens.session_id);
    app.seed_store(kWalletStore, {{"private_key", "0xkey"}, {"wallet_address", "0xaddress"}});
    nlohmann::json owners = nlohmann::json::object();
    for (auto const slot : kAllSlots)
        owners["legacy:" + slot_name(slot)] = slot_name(slot) + "-state";
    app.seed_store(kOwnerStore, owners);
    return tokens;
}

}  // namespace tavro::profiles::test
