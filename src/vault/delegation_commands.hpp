#pragma once
// Following the agent delegations of an employee deployment: the service's approval records,
// listed, read and cancelled. No key material: they work while the vault is locked (the active
// profile's token) and, while it is unlocked, only for the account it was unlocked for (the read
// guard). The service's JSON reaches the page unchanged.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::vault {

struct ListPasswordsAgentDelegationsRequest {
    std::string deployment_id;
};

struct GetPasswordsAgentDelegationRequest {
    std::string request_id;
};

boost::asio::awaitable<Result<nlohmann::json>> list_passwords_agent_delegations(
    AppHandle& app, ListPasswordsAgentDelegationsRequest request);
boost::asio::awaitable<Result<nlohmann::json>> get_passwords_agent_delegation(
    AppHandle& app, GetPasswordsAgentDelegationRequest request);
boost::asio::awaitable<Result<nlohmann::json>> cancel_passwords_agent_delegation(
    AppHandle& app, GetPasswordsAgentDelegationRequest request);

}  // namespace tavro::vault

namespace tavro {

template <>
struct JsonRead<vault::ListPasswordsAgentDelegationsRequest> {
    static Result<vault::ListPasswordsAgentDelegationsRequest> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<vault::GetPasswordsAgentDelegationRequest> {
    static Result<vault::GetPasswordsAgentDelegationRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
