#pragma once
// The broker's route table: one route per leased agent session, holding the capability the agent
// presents and the real credentials the broker injects. Thread-safe: one mutex, held only for one
// lookup or update, never across a network call or a wait. A request works on a copy of its route;
// the copy shares the route's `revoked` flag, so a revocation or key rotation reaches every relay
// that is still running on the old key.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/time_format.hpp"

namespace tavro::leases {

struct BrokerRoute {
    std::optional<UnixTime> expires_at;  // none when the lease's expiry text did not read
    std::string profile_id;
    std::string session_id;
    std::string capability;
    std::shared_ptr<Secret const> api_key;
    std::shared_ptr<Secret const> mcp_oauth_token;  // the MCP bearer when present
    std::shared_ptr<std::atomic<bool>> revoked;
    std::uint64_t generation = 0;

    bool is_revoked() const { return revoked->load(); }
    // The same route with the API key as its bearer for MCP requests too.
    BrokerRoute with_api_key_bearer() const;
};

struct BrokeredEndpoints {
    std::string mcp_url;
    std::string api_base_url;
    std::string capability;
};

class BrokerRouteTable {
public:
    explicit BrokerRouteTable(std::uint16_t port) : m_port(port) {}

    std::uint16_t port() const { return m_port; }

    BrokeredEndpoints register_route(std::string_view profile_id, std::string_view session_id, Secret const& api_key,
                                     std::optional<std::string_view> mcp_oauth_token, std::string_view expires_at);
    // Every route of that profile and session still at `expected_generation` gets the new key and
    // expiry, a fresh flag (the old one is set) and the next generation. True when one did.
    Result<bool> rotate_session(std::string_view profile_id, std::string_view session_id, Secret const& api_key,
                                std::string_view expires_at, std::uint64_t expected_generation);

    std::optional<std::uint64_t> session_generation(std::string_view profile_id, std::string_view session_id) const;
    // The first matching route's token; null when it has none or no route matches.
    std::shared_ptr<Secret const> session_mcp_oauth_token(std::string_view profile_id,
                                                          std::string_view session_id) const;
    void set_session_mcp_oauth_token(std::string_view profile_id, std::string_view session_id,
                                     std::optional<std::string_view> token);

    void revoke_session(std::string_view session_id);
    void revoke_profile(std::string_view profile_id);
    void revoke_all();

    // A copy of the route of that id, exactly as written.
    std::optional<BrokerRoute> find(std::string_view route_id) const;
    // The route now under that id when it is live, carries the same capability and, for
    // route_after_recovery, has moved past `seen`'s generation.
    std::optional<BrokerRoute> route_after_recovery(std::string_view route_id, BrokerRoute const& seen) const;
    std::optional<BrokerRoute> current_route(std::string_view route_id, BrokerRoute const& seen) const;

    std::size_t size() const;

private:
    std::optional<BrokerRoute> live_successor(std::string_view route_id, BrokerRoute const& seen,
                                              bool require_newer) const;
    template <class Match>
    void revoke_where(Match match);

    std::uint16_t const m_port;
    mutable std::mutex m_mutex;
    std::map<std::string, BrokerRoute, std::less<>> m_routes;
};

}  // namespace tavro::leases
