/*
 * Checks where service addresses come from: a testing hook first, then an environment variable,
 * then the built-in values. Both overrides are process-wide state, so the fixture clears them
 * around every test. Nothing is compiled unless TAVRO_TEST_BUILD is defined.
 */
#include "core/service_urls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef TAVRO_TEST_BUILD

namespace {

using tavro::Service;
using tavro::service_url;

constexpr char kVariable[] = "TAVRO_TEST_SERVICE_ORIGIN";

// Every test starts and ends with neither override in place.
class ServiceUrlsTest : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        unsetenv(kVariable);
        tavro::set_service_origin_for_testing(std::nullopt);
    }
};

std::string_view path_of(std::string_view url) {
    auto host = url.find("://") + 3;
    auto slash = url.find('/', host);
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

TEST_F(ServiceUrlsTest, DefaultsAreHttpsOriginsAndAFeedPath) {
    for (auto service : {Service::VendorApi, Service::HostedMcp, Service::Console}) {
        auto url = service_url(service);
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_EQ(path_of(url), "") << url << " must be an origin without a path or trailing slash";
    }
    auto feed = tavro::update_feed_url();
    EXPECT_TRUE(feed.starts_with("https://")) << feed;
    EXPECT_TRUE(feed.ends_with(".json")) << feed;
}

struct OverrideCase {
    std::string_view label, origin, expected_origin;
};
class ServiceOverrideTest : public ServiceUrlsTest, public testing::WithParamInterface<OverrideCase> {};

TEST_P(ServiceOverrideTest, EnvironmentReplacesEveryOriginAndKeepsTheFeedPath) {
    // Read before the override is set, and copied into a string because the view may not outlive
    // the call's result.
    auto const feed_path = std::string(path_of(tavro::update_feed_url()));
    setenv(kVariable, std::string(GetParam().origin).c_str(), 1);

    for (auto service : {Service::VendorApi, Service::HostedMcp, Service::Console}) {
        EXPECT_EQ(service_url(service), GetParam().expected_origin);
    }
    EXPECT_EQ(tavro::update_feed_url(), std::string(GetParam().expected_origin) + feed_path);
}

// The second row loses its trailing slash; otherwise appending the feed path, which starts with a
// slash, would give a double one.
INSTANTIATE_TEST_SUITE_P(Origins, ServiceOverrideTest,
                         testing::Values(OverrideCase{"plain", "http://127.0.0.1:45678", "http://127.0.0.1:45678"},
                                         OverrideCase{"trailing_slash", "http://127.0.0.1:45678/",
                                                      "http://127.0.0.1:45678"}),
                         [](auto const& info) { return std::string(info.param.label); });

// A variable that is set but empty counts as not set, instead of producing addresses without an
// origin.
TEST_F(ServiceUrlsTest, EmptyEnvironmentValueKeepsTheBuiltInOrigins) {
    auto built_in = tavro::vendor_api_origin();
    setenv(kVariable, "", 1);
    EXPECT_EQ(tavro::vendor_api_origin(), built_in);
}

// Removes the overrides one at a time, hook first, so each step uncovers the next source: port
// 2222, then 1111, then the built-in origin.
TEST_F(ServiceUrlsTest, TestingHookWinsOverTheEnvironmentAndCanBeUndone) {
    auto built_in = tavro::hosted_mcp_origin();
    setenv(kVariable, "http://127.0.0.1:1111", 1);
    tavro::set_service_origin_for_testing("http://127.0.0.1:2222");
    EXPECT_EQ(tavro::hosted_mcp_origin(), "http://127.0.0.1:2222");

    tavro::set_service_origin_for_testing(std::nullopt);
    EXPECT_EQ(tavro::hosted_mcp_origin(), "http://127.0.0.1:1111");
    unsetenv(kVariable);
    EXPECT_EQ(tavro::hosted_mcp_origin(), built_in);
}

}  // namespace

#endif  // TAVRO_TEST_BUILD
