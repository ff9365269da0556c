#pragma once
// The hosted MCP stand-in as a real node process (hosted_mcp_server.mjs on the published SDK's
// streamable-HTTP server transport), and its control routes. Point the vendor stand-in's "/mcp"
// at it with `vendor->hosted_mcp().set_upstream(server->port())`; `direct_url()` reaches the same
// service on its own port, which is not the hosted origin. The process dies with the object.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace tavro::support {

class HostedMcpServer {
public:
    // Fails the test (and answers nullptr) when node or the SDK install is missing.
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
    HostedMcpServer(std::unique_ptr<Process> process, std::uint16_t port);
    std::string control(std::string_view path) const;

    std::unique_ptr<Process> m_process;
    std::uint16_t m_port = 0;
};

}  // namespace tavro::support
