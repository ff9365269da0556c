#pragma once
// The hosted desktop agent identity ("Tavro Passwords Desktop MCP agent"): the service names its
// identity id and X25519 key in answer to a request the user's identity key signs; a vault is
// given to it by sealing the vault key to that key and signing a write grant.
//
// The agent's key is checked and authenticated before anything is sealed to it: a key that is no
// valid X25519 public key (wrong length, all zero, small order) is refused before the pin is read
// or written; the first identity id and key seen for a profile are pinned in the credential store,
// and a later other key is refused, so a service that swaps the key cannot collect the vault keys.
// Reading, comparing and storing one profile's pin is one step. A refusal is answered to the page;
// callers log every failure here as a warning and go on without the agent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/passwords_records.hpp"
#include "vault/passwords_session.hpp"

namespace tavro::vault {

inline constexpr std::string_view kAgentKeyChanged =
    "The Tavro Passwords Desktop MCP agent's key changed since it was first seen; no vault is shared with it";
inline constexpr std::string_view kAgentKeyInvalid =
    "The Tavro Passwords service named a Desktop MCP agent key that is not a valid public key; no vault is "
    "shared with it";

// What one contact with the service's agent ended in: the agent to share with, or its refusal.
struct AgentContact {
    std::optional<DesktopMcpAgent> agent;
    std::optional<AgentRefusal> refusal;
    // The key was pinned by this contact: memberships the service lists for the agent may hold a
    // vault key sealed to a key it had before, so every vault is granted again.
    bool newly_pinned = false;
};

// issued_at from the system clock, a fresh nonce, the signature over the compact payload.
Result<EnsureHostedAgentIdentityRequest> signed_desktop_mcp_agent_request(IdentitySigningPrivateKey const& key);
// The same at a given clock reading (seconds since the epoch; negative is before it).
Result<EnsureHostedAgentIdentityRequest> signed_desktop_mcp_agent_request_at(IdentitySigningPrivateKey const& key,
                                                                             std::int64_t seconds);

// POST /identities/agents/hosted/ensure, the key's check, then the pin check for `profile_id`.
// A refused key is a refusal in the contact, not an error; errors are the request's.
boost::asio::awaitable<Result<AgentContact>> ensure_desktop_mcp_agent(AppHandle& app, http::HttpClient& client,
                                                                      std::string profile_id,
                                                                      IdentitySigningPrivateKey const& key);

// The first agent of a profile is pinned; a later one must be the same identity with the same key
// (else ErrorKind::Unauthorized kAgentKeyChanged). One step per profile: a second check of the same
// profile waits for the first. True when this call pinned it.
Result<bool> check_desktop_mcp_agent_pin(AppHandle& app, std::string_view profile_id, DesktopMcpAgent const& agent);

// Removes the pin of `profile_id` (in the same step as the checks); false when there was none.
Result<bool> remove_desktop_mcp_agent_pin(AppHandle& app, std::string_view profile_id);

enum class GrantOutcome { Granted, AlreadyGranted };
Result<GrantOutcome> membership_grant_outcome_from_body(std::string_view body);

// POST /vaults/{id}/memberships with a write grant; 409 counts as already granted.
boost::asio::awaitable<Result<void>> grant_desktop_mcp_agent_vault_access(AppHandle& app, http::HttpClient& client,
                                                                          std::optional<std::string> profile_id,
                                                                          IdentitySigningPrivateKey const& key,
                                                                          DesktopMcpAgent agent, UnlockedVault vault);

}  // namespace tavro::vault
