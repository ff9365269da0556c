#include "support/hosted_mcp_server.hpp"
#include "core/source_checkout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tavro::support {

namespace {

std::filesystem::path script() { return tavro::source_checkout_dir() / "tests" / "support" / "hosted_mcp_server.mjs"; }

bool sdk_installed() {
    return std::filesystem::is_directory(tavro::source_checkout_dir() / "tests" / "mcp" / "servers" / "node_modules" /
                                         "@modelcontextprotocol" / "sdk");
}

}  // namespace

HostedMcpServer::HostedMcpServer(std::uint16_t port) : m_port(port) {}

namespace {

struct SharedStandIn {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
};

// The one process, kept to the binary's end; its input pipe stays open until then.
SharedStandIn& shared_stand_in() {
    static SharedStandIn one;
    return one;
}

std::optional<std::uint16_t> spawn_stand_in() {
    SpawnOptions options;
    options.program = "node";
    options.args = {script().string(), "--until-input-ends"};
    options.environment = Environment::current();
    options.standard_input = Stdio::pipe();
    options.standard_output = Stdio::pipe();
    auto spawned = Process::spawn(std::move(options));
    if (!spawned) {
        ADD_FAILURE() << spawned.error().message;
        return std::nullopt;
    }
    std::string line;
    std::array<char, 256> buffer{};
    while (line.find('\n') == std::string::npos) {
        auto read = (*spawned)->read_stdout(buffer);
        if (!read || *read == 0) {
            ADD_FAILURE() << "the hosted MCP stand-in ended before it listened";
            return std::nullopt;
        }
        line.append(buffer.data(), *read);
    }
    auto announced = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!announced.is_object() || !announced.contains("port")) {
        ADD_FAILURE() << "unexpected first line from the hosted MCP stand-in: " << line;
        return std::nullopt;
    }
    shared_stand_in().process = std::move(*spawned);
    shared_stand_in().port = announced.at("port").get<std::uint16_t>();
    return shared_stand_in().port;
}

}  // namespace

std::unique_ptr<HostedMcpServer> HostedMcpServer::start() {
    if (!sdk_installed()) {
        ADD_FAILURE() << "the MCP SDK is not installed: run scripts/bootstrap (npm ci in tests/mcp/servers/)";
        return nullptr;
    }
    auto& the = shared_stand_in();
    // One that ended (a crash in an earlier test) is started again.
    if (the.process) {
        auto ended = the.process->try_wait();
        if (!ended || *ended) the.process.reset();
    }
    if (!the.process && !spawn_stand_in()) return nullptr;
    std::unique_ptr<HostedMcpServer> server(new HostedMcpServer(the.port));
    auto const reset = nlohmann::json::parse(server->control("/control/reset"), nullptr, false);
    if (!reset.is_object() || reset.value("ok", false) != true) {
        ADD_FAILURE() << "the hosted MCP stand-in did not start afresh: " << reset.dump();
        return nullptr;
    }
    return server;
}

std::string HostedMcpServer::direct_url(std::string_view query) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp" + std::string(query);
}

std::string HostedMcpServer::control(std::string_view path) const {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::beast::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), m_port}, error);
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, std::string(path), 11};
    request.set(bhttp::field::host, "127.0.0.1");
    request.prepare_payload();
    if (!error) bhttp::write(socket, request, error);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    if (!error) bhttp::read(socket, buffer, response, error);
    if (error) {
        ADD_FAILURE() << "control " << path << ": " << error.message();
        return "{}";
    }
    return response.body();
}

nlohmann::json HostedMcpServer::log() const { return nlohmann::json::parse(control("/control/log")); }
void HostedMcpServer::wait_until_held() const { (void)control("/control/wait-held"); }
void HostedMcpServer::release() const { (void)control("/control/release"); }

}  // namespace tavro::support
