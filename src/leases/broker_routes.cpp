/*
 * Keeps the live routes in one map keyed by route id and hands out copies of them. The copies
 * share secrets and the revoked flag through pointers, so a change here replaces a pointer in the
 * table while requests in flight keep what they started with. Rotation and revocation set the old
 * flag, which is how they reach running copies. The generation counts key rotations, so a caller
 * can tell a renewed route from the one it saw.
 */
#include "leases/broker_routes.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "leases/broker_admission.hpp"
#include "leases/lease_rules.hpp"

namespace tavro::leases {

namespace {

std::shared_ptr<Secret const> route_secret(std::string_view value) { return std::make_shared<Secret const>(value); }

std::optional<UnixTime> route_expiry(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace

// The copy still shares the revoked flag, so revoking the session also stops a replay made with
// it.
BrokerRoute BrokerRoute::with_api_key_bearer() const {
    BrokerRoute copy = *this;
    copy.mcp_oauth_token.reset();
    return copy;
}

BrokeredEndpoints BrokerRouteTable::register_route(std::string_view profile_id, std::string_view session_id,
                                                   Secret const& api_key,
                                                   std::optional<std::string_view> mcp_oauth_token,
                                                   std::string_view expires_at) {
    auto route_id = random_token();
    BrokerRoute route{.expires_at = route_expiry(expires_at),
                      .profile_id = std::string(profile_id),
                      .session_id = std::string(session_id),
                      .capability = random_token(),
                      .api_key = route_secret(api_key.expose()),
                      .mcp_oauth_token = mcp_oauth_token ? route_secret(*mcp_oauth_token) : nullptr,
                      .revoked = std::make_shared<std::atomic<bool>>(false),
                      .generation = 0};
    // Built before the moves below, which take the contents of route_id and route.
    BrokeredEndpoints endpoints{.mcp_url = fmt::format("http://127.0.0.1:{}/{}/mcp", m_port, route_id),
                                .api_base_url = fmt::format("http://127.0.0.1:{}/{}/api/", m_port, route_id),
                                .capability = route.capability};
    std::lock_guard lock(m_mutex);
    m_routes.insert_or_assign(std::move(route_id), std::move(route));
    return endpoints;
}

Result<bool> BrokerRouteTable::rotate_session(std::string_view profile_id, std::string_view session_id,
                                              Secret const& api_key, std::string_view expires_at,
                                              std::uint64_t expected_generation) {
    // Parsed first, so a bad expiry returns before any route is touched.
    auto expiry = parse_rfc3339(expires_at);
    if (!expiry) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Credential lease expiry was invalid: {}", expiry.error().message));
    }
    auto key = route_secret(api_key.expose());
    bool rotated = false;
    std::lock_guard lock(m_mutex);
    for (auto& [id, route] : m_routes) {
        // If two rotations both start from generation 3, the first moves the route to 4 and the
        // second matches nothing and returns false, so a late renewal cannot overwrite a newer
        // key.
        if (route.profile_id != profile_id || route.session_id != session_id || route.generation != expected_generation)
            continue;
        // The old flag must be set before its pointer is replaced: copies on the old key hold that
        // flag, while later copies get the fresh one and start out live.
        route.revoked->store(true);
        route.api_key = key;
        route.expires_at = *expiry;
        route.revoked = std::make_shared<std::atomic<bool>>(false);
        // Stops at the maximum, since a wrap to 0 would make a renewed route look older than the
        // one before it.
        if (route.generation != std::numeric_limits<std::uint64_t>::max()) ++route.generation;
        rotated = true;
    }
    return rotated;
}

std::optional<std::uint64_t> BrokerRouteTable::session_generation(std::string_view profile_id,
                                                                  std::string_view session_id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& [id, route] : m_routes)
        if (route.profile_id == profile_id && route.session_id == session_id) return route.generation;
    return std::nullopt;
}

std::shared_ptr<Secret const> BrokerRouteTable::session_mcp_oauth_token(std::string_view profile_id,
                                                                        std::string_view session_id) const {
    std::lock_guard lock(m_mutex);
    for (auto const& [id, route] : m_routes)
        if (route.profile_id == profile_id && route.session_id == session_id) return route.mcp_oauth_token;
    return nullptr;
}

// Generation and revoked flag stay as they are, so running relays go on and route_after_recovery
// does not see this change. Passing no token clears the old one, and MCP requests then use the API
// key.
void BrokerRouteTable::set_session_mcp_oauth_token(std::string_view profile_id, std::string_view session_id,
                                                   std::optional<std::string_view> token) {
    auto shared = token ? route_secret(*token) : nullptr;
    std::lock_guard lock(m_mutex);
    for (auto& [id, route] : m_routes)
        if (route.profile_id == profile_id && route.session_id == session_id) route.mcp_oauth_token = shared;
}

// The predicate runs under the mutex, which is not recursive, so it must not call back into the
// table.
template <class Match>
void BrokerRouteTable::revoke_where(Match match) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_routes.begin(); it != m_routes.end();) {
        if (!match(it->second)) {
            ++it;
            continue;
        }
        // Request copies outlive the map entry and learn of the revocation through this flag, so
        // erasing alone would not stop them.
        it->second.revoked->store(true);
        it = m_routes.erase(it);
    }
}

void BrokerRouteTable::revoke_session(std::string_view session_id) {
    revoke_where([&](BrokerRoute const& route) { return route.session_id == session_id; });
}

void BrokerRouteTable::revoke_profile(std::string_view profile_id) {
    revoke_where([&](BrokerRoute const& route) { return route.profile_id == profile_id; });
}

void BrokerRouteTable::revoke_all() {
    revoke_where([](BrokerRoute const&) { return true; });
}

std::optional<BrokerRoute> BrokerRouteTable::find(std::string_view route_id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_routes.find(route_id);
    if (it == m_routes.end()) return std::nullopt;
    return it->second;
}

std::optional<BrokerRoute> BrokerRouteTable::live_successor(std::string_view route_id, BrokerRoute const& seen,
                                                            bool require_newer) const {
    std::lock_guard lock(m_mutex);
    auto it = m_routes.find(route_id);
    if (it == m_routes.end()) return std::nullopt;
    auto const& route = it->second;
    if (route.is_revoked()) return std::nullopt;
    // With `seen` at generation 2, a route still at 2 is turned down here and one at 3 goes on;
    // without require_newer both go on.
    if (require_newer && route.generation <= seen.generation) return std::nullopt;
    if (!capability_matches(seen.capability, route.capability)) return std::nullopt;
    return route;
}

std::optional<BrokerRoute> BrokerRouteTable::route_after_recovery(std::string_view route_id,
                                                                  BrokerRoute const& seen) const {
    return live_successor(route_id, seen, true);
}

// Suits an OAuth renewal, which can swap the token without moving the generation.
std::optional<BrokerRoute> BrokerRouteTable::current_route(std::string_view route_id, BrokerRoute const& seen) const {
    return live_successor(route_id, seen, false);
}

std::size_t BrokerRouteTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_routes.size();
}

}  // namespace tavro::leases
