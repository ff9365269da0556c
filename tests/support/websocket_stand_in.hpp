#pragma once
// A plain WebSocket server on 127.0.0.1 for the clients of outside subscription services: put a
// TlsFront in front of it for wss. It records the text frames each connection sends and the path
// each handshake asked for, and sends what a test tells it to the latest connection: text, binary,
// a ping, a close. With the handshake stalled it takes connections and never answers them.
//
//   auto server = WebSocketStandIn::start();
//   auto front = TlsFront::start(server->port());
//   server->send_text(R"({"type":"subscribed","channel":"market"})");
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro::support {

class WebSocketStandIn {
public:
    // Aborts the test program when it cannot listen.
    static std::unique_ptr<WebSocketStandIn> start();
    ~WebSocketStandIn();
    WebSocketStandIn(WebSocketStandIn const&) = delete;
    WebSocketStandIn& operator=(WebSocketStandIn const&) = delete;

    std::uint16_t port() const;
    // From now on, new connections are accepted and left without a handshake answer.
    void stall_handshakes(bool stall);

    // To the latest connection, in call order.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void send_ping(std::string payload);
    void send_close(std::uint16_t code, std::string reason);

    int handshakes() const;                     // completed so far
    std::vector<std::string> targets() const;   // the path of each handshake
    std::vector<std::string> received() const;  // every text frame, in arrival order
    // Block until the counts are reached; false after `limit` (a guard against a hung test).
    bool wait_for_handshakes(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_for_received(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    WebSocketStandIn();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::support
