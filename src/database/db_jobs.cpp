/*
 * Supplies the non-template helpers of run_db: finding the shared pool, building options for a
 * job's own connection, and wording an escaped exception.
 */
#include "database/db_jobs.hpp"

#include "core/app_paths.hpp"
#include "core/state_registry.hpp"
#include "database/active_profile.hpp"

namespace tavro::database::job_detail {

DbPool* shared_pool(AppHandle& app) {
    if (!app.has_states()) return nullptr;
    auto found = app.states().get<DbPool>();
    return found ? *found : nullptr;
}

Result<DbOpenOptions> own_connection_options(AppHandle& app) {
    DbOpenOptions options;
    options.path = TRY(get_db_path(app.paths().data_dir()));
    options.active_profile = active_profile_source(app.stores());
    return options;
}

// For "disk gone", TaskFailure gives "internal error: disk gone" and JoinError gives "Join error:
// internal error: disk gone".
Error job_failure(JobFailureText form, std::string_view what) {
    std::string message = "internal error: " + std::string(what);
    if (form == JobFailureText::JoinError) message = "Join error: " + message;
    return Error{std::move(message), ErrorKind::Internal, std::nullopt};
}

}  // namespace tavro::database::job_detail
