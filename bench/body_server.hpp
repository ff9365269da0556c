#pragma once
// One loopback HTTP server for the download benchmarks: it answers every connection with the same
// 8 MiB body and closes it, the cheapest server there is, so the numbers are the clients'.
#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "loopback_listener.hpp"

namespace tavro::bench {

inline constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;

class BodyServer {
public:
    BodyServer() : m_body(kBodyBytes, 'x') {
        m_head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", m_body.size());
        m_thread = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        m_stopping = true;
        m_listener.shut();
        m_thread.join();
    }
    BodyServer(BodyServer const&) = delete;
    BodyServer& operator=(BodyServer const&) = delete;

    std::string origin() const { return fmt::format("http://127.0.0.1:{}", m_listener.port()); }

private:
    void serve() {
        char buffer[4096];
        while (!m_stopping) {
            int client = m_listener.accept();
            if (client < 0) return;
            read_head(client, buffer, sizeof buffer);
            send_all(client, m_head);
            send_all(client, m_body);
            ::close(client);
        }
    }

    std::string m_body;
    std::string m_head;
    LoopbackListener m_listener;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

inline BodyServer& server() {
    static BodyServer instance;
    return instance;
}

}  // namespace tavro::bench
