/*
 * Validates ids, runs the read guard and exchanges delegation records with the passwords service.
 * Each command parses its id argument first, so a malformed id ends it before a client is built.
 * The list and the single read share one helper that awaits the guard and then sends one GET. The
 * cancel runs the same guard itself but sends a POST with a profile id it has resolved beforehand.
 */
#include "vault/delegation_commands.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "vault/item_commands.hpp"
#include "vault/passwords_client.hpp"
#include "vault/passwords_session.hpp"

namespace tavro::vault {

namespace asio = boost::asio;

namespace {

// The guard is awaited before the GET, so a failed guard ends the read with no delegation request
// sent. The path is taken by value so that the coroutine owns it across that suspension.
asio::awaitable<Result<nlohmann::json>> read_delegations(AppHandle& app, std::string path) {
    auto client = CO_TRY(new_passwords_client(app));
    auto guarded = co_await assert_passwords_read_principal(app, *client);
    CO_TRY(std::move(guarded));
    co_return co_await get_data<nlohmann::json>(app, *client, std::nullopt, std::move(path));
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> list_passwords_agent_delegations(AppHandle& app,
                                                                         ListPasswordsAgentDelegationsRequest request) {
    // The query is built from the parsed id's own text, so characters of the raw argument do not
    // reach the URL.
    auto const deployment_id = CO_TRY(read_id_argument(request.deployment_id, "deployment_id"));
    co_return co_await read_delegations(
        app, fmt::format("/delegations?deployment_id={}&limit=100", deployment_id.to_string()));
}

asio::awaitable<Result<nlohmann::json>> get_passwords_agent_delegation(AppHandle& app,
                                                                       GetPasswordsAgentDelegationRequest request) {
    auto const request_id = CO_TRY(read_id_argument(request.request_id, "request_id"));
    co_return co_await read_delegations(app, fmt::format("/delegations/{}", request_id.to_string()));
}

asio::awaitable<Result<nlohmann::json>> cancel_passwords_agent_delegation(AppHandle& app,
                                                                          GetPasswordsAgentDelegationRequest request) {
    auto const request_id = CO_TRY(read_id_argument(request.request_id, "request_id"));
    auto client = CO_TRY(new_passwords_client(app));
    auto resolved = co_await passwords_request_profile_id(app);
    std::string profile = CO_TRY(std::move(resolved));
    auto guarded = co_await assert_passwords_read_principal(app, *client);
    CO_TRY(std::move(guarded));
    // No body at all, so no content type either: the service decides whether it may still cancel.
    auto sent = co_await passwords_request(app, *client, std::move(profile), "POST",
                                           fmt::format("/delegations/{}/cancel", request_id.to_string()), std::nullopt);
    auto response = CO_TRY(std::move(sent));
    co_return parse_data_response<nlohmann::json>(response);
}

}  // namespace tavro::vault
