/*
 * Maps each service to a URL fixed at build time, which a test build can replace on each call.
 * There service_url() asks test_service_origin(), which trims what test_origin() finds: the value
 * set in-process first, then the environment. The mutex guards the two in-process values, and the
 * getters return copies, so no caller holds a reference past the unlock.
 */
#include "core/service_urls.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tavro {
namespace {

#ifdef TAVRO_TEST_BUILD
// From "https://host/desktop/latest.json", "/desktop/latest.json".
std::string_view path_of(std::string_view url) {
    auto scheme_end = url.find("://");
    auto host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto path_start = url.find('/', host_start);
    return path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
}
#endif

std::string_view built_in(Service service) {
    switch (service) {
        case Service::VendorApi:
            return TAVRO_VENDOR_API_ORIGIN;
        case Service::HostedMcp:
            return TAVRO_HOSTED_MCP_ORIGIN;
        case Service::Console:
            return TAVRO_CONSOLE_ORIGIN;
        case Service::UpdateFeed:
            return TAVRO_UPDATE_FEED_URL;
        case Service::DadodRelay:
            return TAVRO_DADOD_RELAY_URL;
        case Service::PolymarketSocket:
            return "wss://ws-subscriptions-clob.polymarket.com/ws/";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new service lacks its case.
    return TAVRO_VENDOR_API_ORIGIN;
}

#ifdef TAVRO_TEST_BUILD
std::mutex g_override_mutex;
std::optional<std::string> g_origin_for_testing;
std::optional<std::string> g_ca_file_for_testing;

std::optional<std::string> test_origin() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_origin_for_testing) return g_origin_for_testing;
    }
    char const* value = std::getenv("TAVRO_TEST_SERVICE_ORIGIN");
    // A variable that is set but empty counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}
#endif

}  // namespace

std::string service_url(Service service) {
#ifdef TAVRO_TEST_BUILD
    // The feed is https only, so its stand-in sits behind a TLS front of its own.
    if (service == Service::UpdateFeed) {
        // Returned whole with no path appended, and tested before the origin, so it wins even over
        // an origin set in-process.
        if (char const* feed = std::getenv("TAVRO_TEST_UPDATE_FEED_URL"); feed != nullptr && *feed != '\0') return feed;
    }
    if (auto origin = test_service_origin()) {
        if (service == Service::UpdateFeed || service == Service::DadodRelay)
            origin->append(path_of(built_in(service)));
        if (service == Service::PolymarketSocket) {
            if (origin->starts_with("https://")) origin->replace(0, 5, "wss");
            if (origin->starts_with("http://")) origin->replace(0, 4, "ws");
            origin->append(path_of(built_in(service)));
        }
        return *origin;
    }
#endif
    return std::string(built_in(service));
}

#ifdef TAVRO_TEST_BUILD
std::optional<std::string> test_service_origin() {
    auto origin = test_origin();
    // Origins are compared as strings elsewhere, so "http://x/" and "http://x" must come out the same.
    while (origin && origin->ends_with('/'))
        origin->pop_back();
    return origin;
}

void set_service_origin_for_testing(std::optional<std::string> origin) {
    std::lock_guard lock(g_override_mutex);
    g_origin_for_testing = std::move(origin);
}

std::optional<std::string> test_ca_file() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_ca_file_for_testing) return g_ca_file_for_testing;
    }
    char const* value = std::getenv("TAVRO_TEST_CA_FILE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> test_server_certificate_file() {
    char const* value = std::getenv("TAVRO_TEST_SERVER_CERT_FILE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void set_test_ca_file_for_testing(std::optional<std::string> path) {
    std::lock_guard lock(g_override_mutex);
    g_ca_file_for_testing = std::move(path);
}
#endif

}  // namespace tavro
