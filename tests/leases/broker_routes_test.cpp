/*
 * Checks the route table by itself, with no socket and no vendor behind it. Each test builds a
 * table for port 4100, registers sessions and cuts the route id out of the returned URL, because
 * lookups go by that id. Routes copied out with find() are then held against the table after a
 * rotation or a revocation. A copy keeps its old generation but still sees the revocation flag
 * change, so a holder can tell that its route is gone.
 */
#include "leases/broker_routes.hpp"

#include <cctype>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace leases = tavro::leases;
using leases::BrokerRouteTable;
using tavro::Secret;
using testing::MatchesRegex;

constexpr char kRoutesProfile[] = "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b";
constexpr char kRoutesExpiry[] = "2026-12-17T10:00:00Z";

// The route id inside an endpoint URL.
std::string routes_route_id_of(leases::BrokeredEndpoints const& endpoints) {
    // The prefix is 22 characters long and the id is the 48 after it, so this fits only tables
    // built for this address and a four-digit port.
    auto const start = std::string("http://127.0.0.1:4100/").size();
    return endpoints.mcp_url.substr(start, 48);
}

TEST(BrokerRoutes, RegistrationGivesBothUrlsAndACapability) {
    BrokerRouteTable table(4100);
    auto endpoints = table.register_route(kRoutesProfile, "s1", Secret("sk-1"), std::nullopt, kRoutesExpiry);
    EXPECT_THAT(endpoints.mcp_url, MatchesRegex("http://127\\.0\\.0\\.1:4100/[0-9a-f]{48}/mcp"));
    auto const id = routes_route_id_of(endpoints);
    EXPECT_EQ(endpoints.api_base_url, "http://127.0.0.1:4100/" + id + "/api/");
    EXPECT_THAT(endpoints.capability, MatchesRegex("[0-9a-f]{48}"));
    EXPECT_NE(endpoints.capability, id);

    auto route = table.find(id);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->api_key->expose(), "sk-1");
    EXPECT_EQ(route->mcp_oauth_token, nullptr);
    EXPECT_EQ(route->generation, 0u);
    ASSERT_TRUE(route->expires_at.has_value());
    // 20,804 whole days since the epoch (1,797,465,600 s) plus 36,000 s for 10:00 UTC.
    EXPECT_EQ(route->expires_at->seconds, 1'797'501'600);
    // Case matters in the lookup.
    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(table.find(upper).has_value());
}

TEST(BrokerRoutes, AnExpiryThatDoesNotReadGivesARouteWithoutExpiry) {
    BrokerRouteTable table(4100);
    for (auto text : {"", "tomorrow"}) {
        // Registration accepts an expiry it cannot read and leaves the field unset, whereas
        // rotate_session answers the same kind of text with an error.
        auto id = routes_route_id_of(table.register_route(kRoutesProfile, "s", Secret("k"), std::nullopt, text));
        EXPECT_FALSE(table.find(id)->expires_at.has_value()) << text;
    }
}

TEST(BrokerRoutes, RotationSwapsTheKeyOncePerGenerationAndCutsTheOldFlag) {
    BrokerRouteTable table(4100);
    auto endpoints = table.register_route(kRoutesProfile, "s1", Secret("sk-old"), std::nullopt, kRoutesExpiry);
    auto const id = routes_route_id_of(endpoints);
    // Copied before the rotation: its flag must change later although the table then holds a newer
    // route under the same id.
    auto const before = *table.find(id);

    // The failed call must leave generation 0 in place, or the next call, which also names 0,
    // would find nothing to rotate.
    auto bad = table.rotate_session(kRoutesProfile, "s1", Secret("sk-new"), "soon", 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().message, testing::StartsWith("Credential lease expiry was invalid: "));

    EXPECT_EQ(table.rotate_session(kRoutesProfile, "s1", Secret("sk-new"), "2026-12-18T10:00:00Z", 0), true);
    EXPECT_TRUE(before.is_revoked());
    auto after = *table.find(id);
    EXPECT_FALSE(after.is_revoked());
    EXPECT_EQ(after.generation, 1u);
    EXPECT_EQ(after.api_key->expose(), "sk-new");
    EXPECT_EQ(after.capability, endpoints.capability);
    EXPECT_EQ(after.expires_at->seconds, 1'797'501'600 + 86'400);

    // A second recovery of the same generation finds nothing to rotate.
    EXPECT_EQ(table.rotate_session(kRoutesProfile, "s1", Secret("sk-third"), kRoutesExpiry, 0), false);
    // Generation 1 is current here, so the unknown profile alone makes this false: session and
    // profile must both match.
    EXPECT_EQ(table.rotate_session("other", "s1", Secret("sk-third"), kRoutesExpiry, 1), false);
    EXPECT_EQ(table.find(id)->api_key->expose(), "sk-new");

    // Recovery yields a route only if the generation has moved past the one held: 0 against 1
    // gives the new route, 1 against 1 gives nothing.
    EXPECT_EQ(table.route_after_recovery(id, before)->generation, 1u);
    EXPECT_FALSE(table.route_after_recovery(id, after).has_value());
    EXPECT_EQ(table.current_route(id, after)->generation, 1u);
    auto stranger = after;
    // Changes one character and always to a different one, so the id is right and only the
    // capability fails.
    stranger.capability.back() = stranger.capability.back() == 'a' ? 'b' : 'a';
    EXPECT_FALSE(table.current_route(id, stranger).has_value());
}

TEST(BrokerRoutes, TheHostedMcpTokenFollowsTheSession) {
    BrokerRouteTable table(4100);
    auto id = routes_route_id_of(table.register_route(kRoutesProfile, "s1", Secret("sk"), "mcp-1", kRoutesExpiry));
    EXPECT_EQ(table.session_mcp_oauth_token(kRoutesProfile, "s1")->expose(), "mcp-1");
    EXPECT_EQ(table.find(id)->with_api_key_bearer().mcp_oauth_token, nullptr);
    table.set_session_mcp_oauth_token(kRoutesProfile, "s1", "mcp-2");
    EXPECT_EQ(table.find(id)->mcp_oauth_token->expose(), "mcp-2");
    table.set_session_mcp_oauth_token(kRoutesProfile, "s1", std::nullopt);
    EXPECT_EQ(table.session_mcp_oauth_token(kRoutesProfile, "s1"), nullptr);
    // Setting and clearing the token left the generation at 0. An unknown session gives nullopt,
    // which keeps it apart from one never rotated.
    EXPECT_EQ(table.session_generation(kRoutesProfile, "s1"), 0u);
    EXPECT_EQ(table.session_generation(kRoutesProfile, "s2"), std::nullopt);
}

TEST(BrokerRoutes, RevocationSetsTheFlagAndRemovesTheRoutes) {
    BrokerRouteTable table(4100);
    auto a = routes_route_id_of(table.register_route(kRoutesProfile, "s1", Secret("k"), std::nullopt, kRoutesExpiry));
    auto b = routes_route_id_of(table.register_route(kRoutesProfile, "s2", Secret("k"), std::nullopt, kRoutesExpiry));
    auto c = routes_route_id_of(table.register_route("p2", "s3", Secret("k"), std::nullopt, kRoutesExpiry));
    // The copies are taken first because find() returns nothing for a removed route, and the flag
    // could not be read any more.
    auto held_a = *table.find(a);
    auto held_b = *table.find(b);
    auto held_c = *table.find(c);

    table.revoke_session("s1");
    EXPECT_TRUE(held_a.is_revoked());
    EXPECT_FALSE(held_b.is_revoked());
    EXPECT_FALSE(table.find(a).has_value());
    EXPECT_FALSE(table.current_route(a, held_a).has_value());

    // s1 is already gone, so this takes s2 and leaves the one route of p2.
    table.revoke_profile(kRoutesProfile);
    EXPECT_TRUE(held_b.is_revoked());
    EXPECT_FALSE(held_c.is_revoked());
    EXPECT_EQ(table.size(), 1u);

    table.revoke_all();
    EXPECT_TRUE(held_c.is_revoked());
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
