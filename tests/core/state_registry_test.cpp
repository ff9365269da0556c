/*
 * Checks a container that keeps one shared object per type and finds it by that type alone. put()
 * takes shared ownership, get() gives a plain pointer to the same object and shared() gives
 * another owner. A lookup that finds nothing, a second put of a type and a put of null each come
 * back as a failed result.
 */
#include "core/state_registry.hpp"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace registry_test {
// The error texts checked below spell out the registry_test:: prefix, so moving these types to
// another namespace breaks those tests.
struct McpState {
    int servers = 0;
};
struct OrchestratorState {
    std::string name;
};
}  // namespace registry_test

namespace {

using registry_test::McpState;
using registry_test::OrchestratorState;
using tavro::ErrorKind;
using tavro::StateRegistry;

TEST(StateRegistry, HandsOutTheRegisteredInstanceByType) {
    StateRegistry registry;
    auto mcp = std::make_shared<McpState>();
    ASSERT_TRUE(registry.put(mcp));
    ASSERT_TRUE(registry.put(std::make_shared<OrchestratorState>(OrchestratorState{"main"})));

    auto found = registry.get<McpState>();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, mcp.get());
    (*found)->servers = 3;
    EXPECT_EQ(mcp->servers, 3);
    EXPECT_EQ((*registry.get<OrchestratorState>())->name, "main");

    auto shared = registry.shared<McpState>();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->get(), mcp.get());
    // The plain pointer in found adds no owner, so the count is 3 and not 4.
    EXPECT_EQ(mcp.use_count(), 3) << "caller, registry and the shared copy";
}

TEST(StateRegistry, MissingTypeIsAnErrorNamingIt) {
    StateRegistry registry;
    ASSERT_TRUE(registry.put(std::make_shared<McpState>()));

    auto missing = registry.get<OrchestratorState>();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Unavailable);
    EXPECT_EQ(missing.error().message, "state not registered: registry_test::OrchestratorState");
    EXPECT_FALSE(registry.shared<OrchestratorState>());
    EXPECT_FALSE(registry.contains<OrchestratorState>());
    EXPECT_TRUE(registry.contains<McpState>());
}

TEST(StateRegistry, NeverReplacesARegisteredState) {
    StateRegistry registry;
    auto first = std::make_shared<McpState>(McpState{1});
    ASSERT_TRUE(registry.put(first));

    auto again = registry.put(std::make_shared<McpState>(McpState{2}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
    EXPECT_THAT(again.error().message, testing::HasSubstr("registry_test::McpState"));
    EXPECT_EQ((*registry.get<McpState>())->servers, 1);

    // A typed null pointer is refused and leaves no entry behind, so contains() stays false.
    auto null_state = registry.put(std::shared_ptr<OrchestratorState>());
    ASSERT_FALSE(null_state);
    EXPECT_FALSE(registry.contains<OrchestratorState>());
}

}  // namespace
