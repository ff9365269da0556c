/*
 * Builds the application's services over a temporary data directory and can build them again over
 * the same files. The constructor starts the run-time once; start() then creates the stores, the
 * pool, the state registry and the handle that ties them together, and restart() repeats only that
 * part. The helpers go through the current pool or stores and pass each result through must(), so
 * they work the same before and after a restart.
 */
#pragma once
// What the profile tests share: one application with a private home, real store files, a real
// "chat.db" behind the shared pool, the credential store over an in-memory keyring, a recording
// emitter and a run-time, which can be restarted from what is on disk as after a crash.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "profiles/profiles.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {

using ::tavro::test::must;

// Only the ids and the state vary; the other fields are fixed, so inputs for two accounts differ
// in nothing else.
inline CreateProfileInput account(std::string user, std::string org,
                                  std::optional<ProfileState> state = ProfileState::Ready) {
    return CreateProfileInput{.account_user_id = std::move(user),
                              .email = "someone@example.com",
                              .display_name = "Someone",
                              .org_id = std::move(org),
                              .org_name = "Workspace",
                              .avatar_url = std::nullopt,
                              .state = state};
}

// restart() replaces the objects behind pool() and stores(), so fetch those references again
// afterwards. The emitter, writer and keyring stay the same objects, and events recorded earlier
// remain.
class ProfilesApp {
public:
    ProfilesApp() {
        m_runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
        start();
    }

    AppHandle& app() { return *m_app; }
    database::DbPool& pool() { return *m_pool; }
    tavro::test::RecordingEmitter& events() { return m_events; }
    tavro::test::StepWriter& writer() { return m_writer; }
    tavro::test::FakeKeyring& keyring() { return *m_keyring; }
    StoreFiles& stores() { return *m_stores; }

    // Memory is gone, the files stay: a new settings store read from disk and a new pool.
    void restart() {
        // The keyring and the store writer share this budget, so it is lifted before start()
        // builds stores that use the writer.
        m_budget.unlimited();
        start();
    }

    // Runs on the shared connection.
    template <typename F>
    auto db(F&& op) {
        return must(m_pool->with_connection(std::forward<F>(op)));
    }
    void sql(std::string_view statement) {
        db([&](database::Db& db) { return db.execute_batch(statement); });
    }
    // The fixed default time keeps rows predictable; pass different values when a test depends on
    // their order in time.
    Profile create(CreateProfileInput const& input, std::int64_t now = 1'000) {
        return db([&](database::Db& db) { return create_profile(db, input, now); });
    }
    std::optional<Profile> get(std::string_view id) {
        return db([&](database::Db& db) { return get_profile(db, id); });
    }
    std::optional<std::string> stored_active_id() { return must(database::active_profile_id(*m_stores)); }
    // Saves at once, because restart() reads from disk and would lose a value that was only set in
    // memory.
    void set_setting(std::string key, nlohmann::json value) {
        auto settings = must(m_stores->open(kSettingsStore));
        settings->set(std::move(key), std::move(value));
        must(settings->save());
    }

private:
    void start() {
        // The handle goes first, since it holds plain pointers to the stores and states replaced
        // below.
        m_app.reset();
        m_pool.reset();
        m_stores = std::make_unique<StoreFiles>(m_paths.data_dir(), m_writer);
        database::DbOpenOptions options;
        options.path = m_paths.data_dir() / "chat.db";
        options.active_profile = database::active_profile_source(*m_stores);
        m_pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        m_states = std::make_unique<StateRegistry>();
        // The registry shares this pool, so code that finds it through the application and tests
        // that call db() work on the same one.
        must(m_states->put(m_pool));
        // The state is new on each start but wraps the same keyring, so stored secrets outlast a
        // restart.
        must(m_states->put(std::make_shared<CredentialStoreState>(m_keyring)));
        m_app.emplace(AppHandle::Services{.paths = &m_paths,
                                          .stores = m_stores.get(),
                                          .states = m_states.get(),
                                          .events = &m_events,
                                          .runtime = m_runtime.get()});
    }

    // Declaration order matters: the paths come from the home, the keyring and writer need the
    // budget, and the handle comes last so that it is destroyed before what it points to.
    tavro::test::TempAppData m_home;
    AppPaths m_paths = m_home.paths();
    tavro::test::StepBudget m_budget;
    std::shared_ptr<tavro::test::FakeKeyring> m_keyring = std::make_shared<tavro::test::FakeKeyring>(m_budget);
    tavro::test::StepWriter m_writer{m_budget};
    tavro::test::RecordingEmitter m_events;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<StoreFiles> m_stores;
    std::shared_ptr<database::DbPool> m_pool;
    std::unique_ptr<StateRegistry> m_states;
    std::optional<AppHandle> m_app;
};

}  // namespace tavro::profiles::test
