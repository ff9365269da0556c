#pragma once
// One loopback HTTP server for the download benchmarks: it answers every connection with the same
// 8 MiB body and closes it, the cheapest server there is, so the numbers are the clients'.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace tavro::bench {

inline constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;

class BodyServer {
public:
    BodyServer() : m_body(kBodyBytes, 'x') {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 16);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", m_body.size());
        m_thread = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    BodyServer(BodyServer const&) = delete;
    BodyServer& operator=(BodyServer const&) = delete;

    std::string origin() const { return fmt::format("http://127.0.0.1:{}", m_port); }

private:
    void serve() {
        while (!m_stopping) {
            int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = ::read(client, buffer, sizeof(buffer));
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            write_all(client, m_head);
            write_all(client, m_body);
            ::close(client);
        }
    }
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    std::string m_body;
    std::string m_head;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

inline BodyServer& server() {
    static BodyServer instance;
    return instance;
}

}  // namespace tavro::bench
