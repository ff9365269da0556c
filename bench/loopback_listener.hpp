#pragma once
// What the benchmarks' bare loopback servers share: a listening socket on a free port, the request
// head read up to its blank line, and a send of a whole buffer. Nothing more, so the figures are
// the clients'.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::bench {

class LoopbackListener {
public:
    LoopbackListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the benchmark server could not listen");
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LoopbackListener(LoopbackListener const&) = delete;
    LoopbackListener& operator=(LoopbackListener const&) = delete;

    std::uint16_t port() const { return m_port; }
    // The next connection, or -1 once `shut` was called.
    int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
    // Wakes an `accept` blocked on the serving thread; the socket closes with the object.
    void shut() const { ::shutdown(m_fd, SHUT_RDWR); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// The request's head up to its blank line, with whatever of the body came in the same reads; what
// arrived before the peer stopped when it never sent one.
inline std::string read_head(int fd, char* buffer, std::size_t size) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto const got = ::read(fd, buffer, size);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace tavro::bench
