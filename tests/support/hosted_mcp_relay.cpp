#include "support/hosted_mcp_relay.hpp"

#include <sys/socket.h>

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.hpp"

namespace tavro::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Hop-by-hop and framing headers are the relay's own on each side.
bool own_header(std::string_view name) {
    for (std::string_view own : {"host", "connection", "content-length", "transfer-encoding", "keep-alive", "expect"}) {
        if (ascii_iequals(name, own)) return true;
    }
    return false;
}

}  // namespace

struct HostedMcpRelay::Pump {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    std::thread thread;
};

HostedMcpRelay::~HostedMcpRelay() {
    std::vector<std::shared_ptr<Pump>> pumps;
    {
        std::lock_guard lock(m_mutex);
        pumps.swap(m_pumps);
    }
    for (auto& pump : pumps) {
        // Wakes a pump blocked on a held upstream answer.
        ::shutdown(pump->socket.native_handle(), SHUT_RDWR);
        if (pump->thread.joinable()) pump->thread.join();
    }
}

void HostedMcpRelay::set_upstream(std::optional<std::uint16_t> port) {
    std::lock_guard lock(m_mutex);
    m_port = port;
}

Reply HostedMcpRelay::answer(RecordedRequest const& request) {
    std::optional<std::uint16_t> port;
    {
        std::lock_guard lock(m_mutex);
        port = m_port;
    }
    if (!port) return Reply::json(503, R"({"error":"no hosted MCP upstream"})");
    auto pump = std::make_shared<Pump>();
    pump->parser.body_limit(boost::none);
    beast::error_code error;
    pump->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), error);
    if (error) return Reply::close();
    bhttp::request<bhttp::string_body> upstream{bhttp::string_to_verb(request.method), request.target, 11};
    for (auto const& [name, value] : request.headers) {
        if (!own_header(name)) upstream.set(name, value);
    }
    upstream.set(bhttp::field::host, "127.0.0.1:" + std::to_string(*port));
    upstream.body() = request.body;
    upstream.prepare_payload();
    bhttp::write(pump->socket, upstream, error);
    if (!error) bhttp::read_header(pump->socket, pump->buffer, pump->parser, error);
    if (error) return Reply::close();

    HeaderPairs headers;
    for (auto const& field : pump->parser.get()) {
        if (!own_header(field.name_string())) headers.emplace_back(field.name_string(), field.value());
    }
    auto feed = std::make_shared<ChunkFeed>();
    int const status = static_cast<int>(pump->parser.get().result_int());
    pump->thread = std::thread([pump_ptr = pump.get(), feed] {
        auto& parser = pump_ptr->parser;
        std::array<char, 8192> chunk{};
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            beast::error_code read_error;
            bhttp::read(pump_ptr->socket, pump_ptr->buffer, parser, read_error);
            if (read_error && read_error != bhttp::error::need_buffer) {
                feed->abort();
                return;
            }
            auto const filled = chunk.size() - parser.get().body().size;
            if (filled > 0) feed->send(std::string(chunk.data(), filled));
        }
        feed->end();
    });
    {
        std::lock_guard lock(m_mutex);
        m_pumps.push_back(std::move(pump));
    }
    return Reply::stream(std::move(feed), status, std::move(headers));
}

}  // namespace tavro::support
