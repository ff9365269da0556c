// Local database: the retained tool-result commands.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/tool_results.hpp"

namespace tavro::commands {

namespace {

// Taken from the handle rather than as a State<DbPool> parameter: without a database the
// commands still answer their own {code, message} error instead of the dispatcher's.
database::ToolResultServices tool_result_services(AppHandle& app) {
    database::ToolResultServices services;
    if (app.has_states()) {
        if (auto pool = app.states().get<database::DbPool>()) services.pool = *pool;
        if (auto pending = app.states().get<database::PendingToolCalls>()) services.pending_calls = *pending;
    }
    services.blocking = app.runtime().blocking_executor();
    services.active_profile = database::active_profile_source(app.stores());
    return services;
}

boost::asio::awaitable<Result<std::string>> capture_tool_result(AppHandle& app, std::string conversation_id,
                                                                std::string tool_call_id, std::string content) {
    auto const services = tool_result_services(app);
    auto job = database::capture_tool_result(services, std::move(conversation_id), std::move(tool_call_id),
                                             std::move(content));
    co_return co_await std::move(job);
}

boost::asio::awaitable<Result<std::string>> read_tool_result(AppHandle& app, std::string conversation_id,
                                                             std::string tool_call_id, nlohmann::json request) {
    auto const services = tool_result_services(app);
    auto job =
        database::read_tool_result(services, std::move(conversation_id), std::move(tool_call_id), std::move(request));
    co_return co_await std::move(job);
}

}  // namespace

void register_database_commands(CommandRegistrar& reg) {
    reg.async("read_tool_result", &read_tool_result, "conversation_id tool_call_id request", ErrorForm::CodeAndMessage);
    reg.async("capture_tool_result", &capture_tool_result, "conversation_id tool_call_id content",
              ErrorForm::CodeAndMessage);
}

}  // namespace tavro::commands
