#include "phone_bridge/supervisor_requests.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "agent_threads/bridge_supervisor.hpp"
#include "agent_threads/relay_links.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "phone_bridge/line_reader.hpp"
#include "phone_bridge/phone_requests.hpp"
#include "phone_bridge/supervisor.hpp"

namespace tavro::phone_bridge {

namespace {

log::Logger& requests_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> dispatch_supervisor_request(SupervisorRequest const& request,
                                                                           AppHandle& app, DadodBridgeManager& manager,
                                                                           std::uint64_t generation) {
    if (request.method == "identity_store") {
        auto credential = CO_TRY(identity_credential_text(*request.params));
        auto storing = manager.store_pairing_credential_for_generation(app, generation, std::move(credential));
        CO_TRY(co_await std::move(storing));
        co_return nlohmann::json{{"stored", true}};
    }
    if (std::ranges::find(kSupervisorMethods, request.method) == kSupervisorMethods.end())
        co_return fail(ErrorKind::InvalidInput, "unknown supervisor method");
    auto handling = handle_phone_request(app, request.method, *request.params);
    co_return co_await std::move(handling);
}

boost::asio::awaitable<void> write_supervisor_response(AppHandle& app,
                                                       std::shared_ptr<agent_threads::BridgeStdin> handle,
                                                       nlohmann::json reply, std::chrono::milliseconds limit) {
    if (!handle) co_return;
    auto writing = agent_threads::notify_supervisor(app.runtime(), std::move(handle), std::move(reply), limit);
    if (auto wrote = co_await std::move(writing); !wrote)
        requests_log().warn("[DadodBridge] Failed to write supervisor response: {}", wrote.error().message);
}

}  // namespace tavro::phone_bridge
