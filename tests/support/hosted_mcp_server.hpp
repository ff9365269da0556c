#pragma once
// The hosted MCP stand-in as a real node process (hosted_mcp_server.mjs on the published SDK's
// streamable-HTTP server transport), and its control routes. Point the vendor stand-in's "/mcp"
// at it with `vendor->hosted_mcp().set_upstream(server->port())`; `direct_url()` reaches the same
// service on its own port, which is not the hosted origin. One process serves the test binary's
// tests in turn (a node start is half a second of CPU): each start() gives it a fresh state, as a
// new process would have, and it ends with the test binary.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace tavro::support {

class HostedMcpServer {
public:
    // No session, held call or log entry left from an earlier start. Fails the test (and answers
    // nullptr) when node or the SDK install is missing.
    static std::unique_ptr<HostedMcpServer> start();

    std::uint16_t port() const { return m_port; }
    std::string direct_url(std::string_view query = "") const;

    // {"initializes": [{session, authorization}], "calls": [{session, name, arguments,
    // authorization}], "deletes": [session ids]}, as the process saw them.
    nlohmann::json log() const;
    // Blocks until a call of the tool "hold" is waiting.
    void wait_until_held() const;
    // Answers every waiting "hold" call.
    void release() const;

private:
    explicit HostedMcpServer(std::uint16_t port);
    std::string control(std::string_view path) const;

    std::uint16_t m_port = 0;
};

}  // namespace tavro::support
