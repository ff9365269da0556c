/*
 * Supplies what run_db needs around a job: the shared pool or null, the options for a connection
 * of the job's own, and the error for a job that threw.
 */
#include "conversations/conversation_jobs.hpp"

#include "core/app_paths.hpp"
#include "core/state_registry.hpp"
#include "database/active_profile.hpp"

namespace tavro::conversations {

ConversationServices const& services_of(AppHandle& app) {
    static ConversationServices const defaults;
    if (!app.has_states()) return defaults;
    auto found = app.states().get<ConversationServices>();
    return found ? **found : defaults;
}

namespace job_detail {

database::DbPool* shared_pool(AppHandle& app) {
    if (!app.has_states()) return nullptr;
    auto found = app.states().get<database::DbPool>();
    return found ? *found : nullptr;
}

Result<database::DbOpenOptions> own_connection_options(AppHandle& app) {
    database::DbOpenOptions options;
    // A failure to work out the path returns here, before a connection is opened.
    options.path = TRY(database::get_db_path(app.paths().data_dir()));
    options.active_profile = database::active_profile_source(app.stores());
    return options;
}

// For a thrown "disk full", TaskFailure gives "internal error: disk full" and JoinError gives
// "Join error: internal error: disk full".
Error job_failure(JobFailureText form, std::string_view what) {
    std::string message = "internal error: " + std::string(what);
    if (form == JobFailureText::JoinError) message = "Join error: " + message;
    return Error{std::move(message), ErrorKind::Internal, std::nullopt};
}

}  // namespace job_detail

}  // namespace tavro::conversations
