#pragma once
// The loopback credential broker: an HTTP/1.1 listener on 127.0.0.1 (port picked by the system)
// that admits an agent's request with the rules of broker_admission.hpp, injects the route's real
// credential and relays the vendor's answer back as it arrives.
//
// Threads: the listener and every connection are coroutines on the run-time's executor given to
// start(), each connection on its own strand; no call blocks a run-time thread. Route and fault
// operations may be called from any thread. The broker lives as long as its handle or any
// connection still being served; dropping the handle stops accepting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "leases/broker_relay.hpp"
#include "leases/broker_routes.hpp"

namespace tavro {
class Clock;
class TimerSource;
}  // namespace tavro

namespace tavro::leases {

// A request thread's ask to the lease manager: renew this route's refused or expired credential.
struct BrokerRecoveryRequest {
    std::string profile_id;
    std::string session_id;
    std::uint64_t generation = 0;
    bool mcp_oauth_refused = false;  // the refused bearer was the hosted-MCP token
    ReplySender<bool> reply;         // true when the route was renewed
};

struct BrokerOptions {
    std::string api_base;           // https origin without a trailing "/"
    std::string mcp_endpoint;       // the hosted MCP endpoint, https
    Clock const* clock = nullptr;   // expiry and fault times; the system clock when null
    TimerSource* timers = nullptr;  // recovery wait and idle checks; steady timers when null
    std::function<std::chrono::steady_clock::time_point()> monotonic;  // fault log windows
    std::chrono::milliseconds recovery_wait{15'000};
    std::chrono::milliseconds idle_check{1'000};
    std::chrono::milliseconds head_read_timeout{10'000};
    // The whole request, head and body, must have arrived this long after the connection was
    // accepted; and once `body_rate_grace` has passed since the head, the body must have come at
    // `min_body_bytes_per_second` or faster. Past either the connection is closed and logged.
    std::chrono::milliseconds request_read_deadline{60'000};
    std::chrono::milliseconds body_rate_grace{5'000};
    std::uint64_t min_body_bytes_per_second = 16 * 1024;
    // Connections that have not sent a whole head yet hold one of these slots each. With every slot
    // taken, the one waiting longest is dropped for the next connection once it has had
    // `crowded_head_grace`; a younger set makes the next one wait in the listen queue.
    std::size_t max_unadmitted_connections = 128;
    std::chrono::milliseconds crowded_head_grace{1'000};
    // Each write to an agent (100 Continue, a refusal, a piece of the relayed answer) must be taken
    // within this long; a holder that stops reading is closed and logged.
    std::chrono::milliseconds write_timeout{10'000};
};

// The vendor's API origin and hosted MCP endpoint from core/service_urls.
BrokerOptions default_broker_options();

class PublisherCredentialBroker {
public:
    // "Credential broker could not bind loopback: {}" or "... could not build its client: {}".
    static Result<std::shared_ptr<PublisherCredentialBroker>> start(boost::asio::any_io_executor const& executor,
                                                                    BrokerOptions options = default_broker_options());
    ~PublisherCredentialBroker();
    PublisherCredentialBroker(PublisherCredentialBroker const&) = delete;
    PublisherCredentialBroker& operator=(PublisherCredentialBroker const&) = delete;

    std::uint16_t port() const;
    BrokerRouteTable& routes();

    BrokeredEndpoints register_route(std::string_view profile_id, std::string_view session_id, Secret const& api_key,
                                     std::optional<std::string_view> mcp_oauth_token, std::string_view expires_at);
    // Drops the session's last fault too.
    void revoke_session(std::string_view session_id);

    // The lease manager's end of recovery; replaces an earlier one.
    void set_recovery_sender(Sender<BrokerRecoveryRequest> sender);

    std::optional<UpstreamFault> last_upstream_fault(std::string_view session_id) const;
    // Requests admitted and not yet ended.
    std::size_t in_flight() const;
#ifdef TAVRO_TEST_BUILD
    // Test builds only: socket writes made to agents so far (an answer in hand takes one).
    std::size_t agent_writes_for_testing() const;
#endif

    struct Inner;

private:
    explicit PublisherCredentialBroker(std::shared_ptr<Inner> inner);
    std::shared_ptr<Inner> m_inner;
};

}  // namespace tavro::leases
