#pragma once
// The vendor stand-in's "/mcp": every request passed to the hosted MCP stand-in process
// (hosted_mcp_server.hpp) and its answer passed back, the body as it arrives, so the service
// lives at the stand-in's origin and event streams stay streams. Without an upstream it answers 503.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class HostedMcpRelay {
public:
    static constexpr std::string_view kPath = "/mcp";

    HostedMcpRelay() = default;
    // Cuts every relayed body still running and waits for its pump.
    ~HostedMcpRelay();
    HostedMcpRelay(HostedMcpRelay const&) = delete;
    HostedMcpRelay& operator=(HostedMcpRelay const&) = delete;

    // The loopback port requests go to; nullopt stops relaying.
    void set_upstream(std::optional<std::uint16_t> port);

    // The stand-in's handler: blocks its thread until the upstream's head arrives, then streams.
    Reply answer(RecordedRequest const& request);

private:
    struct Pump;
    std::mutex m_mutex;
    std::optional<std::uint16_t> m_port;
    std::vector<std::shared_ptr<Pump>> m_pumps;
};

}  // namespace tavro::support
