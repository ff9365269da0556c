#pragma once
// The one place that knows where the outside services live. The production origins are constants of
// the build: no setting and no environment variable of a release build can steer a token elsewhere.
// A test build (TAVRO_TEST_BUILD) also reads TAVRO_TEST_SERVICE_ORIGIN, e.g. "http://127.0.0.1:45678",
// which replaces every origin at once so a test points them all at the loopback stand-in,
// TAVRO_TEST_UPDATE_FEED_URL, the update feed's whole URL in place of both (the feed stays https), and
// TAVRO_TEST_CA_FILE, a PEM file of the one CA that the HTTP client then trusts (the HTTPS stand-in's),
// and TAVRO_TEST_SERVER_CERT_FILE, the HTTPS stand-in's own certificate, which the web view then takes
// for 127.0.0.1 (it has no way to be given a CA).
// Thread-safe; the override is read anew on every call.
#include <optional>
#include <string>

namespace tavro {

enum class Service {
    VendorApi,   // scheme and host, no path, no trailing "/"
    HostedMcp,   // base of "/mcp" and the OAuth endpoints
    Console,     // the vendor's web console
    UpdateFeed,  // the full URL of the update manifest, path included
    DadodRelay,  // the relay the phone bridge links to, path included
    // Polymarket's subscription socket, the whole "wss://.../ws/" URL. The test override keeps the
    // path and turns "https" into "wss".
    PolymarketSocket,
};

// The base URL of `service`. For UpdateFeed and DadodRelay the override keeps the built-in path.
std::string service_url(Service service);

inline std::string vendor_api_origin() { return service_url(Service::VendorApi); }
inline std::string hosted_mcp_origin() { return service_url(Service::HostedMcp); }
inline std::string console_origin() { return service_url(Service::Console); }
inline std::string update_feed_url() { return service_url(Service::UpdateFeed); }
inline std::string dadod_relay_url() { return service_url(Service::DadodRelay); }

#ifdef TAVRO_TEST_BUILD
// Replaces every origin like the environment override, and takes precedence over it; nullopt undoes it.
void set_service_origin_for_testing(std::optional<std::string> origin);
// The origin that replaces them all (trailing "/" removed), when either override is set: the page
// of a test build takes it from the backend at run time, so one build serves a stand-in on any port.
std::optional<std::string> test_service_origin();
// The CA file HTTPS peers are checked against in place of the system's, when one is set: the one
// from set_test_ca_file_for_testing, else TAVRO_TEST_CA_FILE.
std::optional<std::string> test_ca_file();
void set_test_ca_file_for_testing(std::optional<std::string> path);
// TAVRO_TEST_SERVER_CERT_FILE, when set: the certificate the web view accepts for 127.0.0.1.
std::optional<std::string> test_server_certificate_file();
#endif

}  // namespace tavro
