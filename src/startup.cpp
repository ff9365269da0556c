/*
 * Puts the backend's shared objects into the state registry, opens the database, and closes it
 * down again at exit. The steps meet only through that registry: open_database fetches the
 * WalCheckpointTask that register_startup_state stored and fails without it, so the order between
 * the two is fixed. shut_down_database looks up both the task and the pool there.
 */
#include "startup.hpp"

#include <memory>

#include <boost/asio/post.hpp>

#include "app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "credential_store.hpp"
#include "gateway_http.hpp"
#include "legacy_credentials.hpp"
#include "services/database/active_profile.hpp"
#include "services/database/checkpoint.hpp"
#include "services/database/connection.hpp"

namespace tavro {

namespace {
auto& logger() {
    static auto& log = log::get("startup");
    return log;
}
}  // namespace

Result<void> register_startup_state(AppHandle& app) {
    auto& states = app.states();
    TRY(states.put(CredentialStoreState::with_system_keyring()));
    auto gateway = TRY(gateway_http::GatewayHttpState::create(app.runtime().executor()));
    TRY(states.put(std::move(gateway)));
    TRY(states.put(std::make_shared<database::WalCheckpointTask>()));
    return {};
}

Result<void> open_database(AppHandle& app) {
    auto path = TRY(database::get_db_path(app.paths().data_dir()));
    database::DbOpenOptions options;
    options.path = path;
    options.active_profile = database::active_profile_source(app.stores());
    auto pool = TRY(database::open_pool_with_retry(options));
    std::shared_ptr<database::DbPool> shared(std::move(pool));
    TRY(app.states().put(shared));
    auto task = TRY(app.states().get<database::WalCheckpointTask>());
    // Reached only when the pool is open and registered, so an earlier failure leaves the periodic
    // task unstarted.
    task->start(app.runtime().executor(), app.runtime().blocking_executor(), *shared);
    return {};
}

void start_background_setup(AppHandle& app) {
    // The job holds app by reference and may run after this function returns, so app must outlive
    // it.
    boost::asio::post(app.runtime().blocking_executor(), [&app] {
        if (auto moved = credential_store::migrate_legacy_credentials(app); !moved) {
            logger().error("[credential-store] Legacy migration deferred: {}", moved.error().message);
        }
    });
}

void shut_down_database(AppHandle& app) {
    // Stopped first, then the last checkpoint. Either lookup may come back empty, as after a
    // failed open, and its step is skipped.
    if (auto task = app.states().get<database::WalCheckpointTask>()) (*task)->stop();
    auto pool = app.states().get<database::DbPool>();
    if (pool) (void)database::checkpoint_managed_db(*pool, "exit");
}

}  // namespace tavro
