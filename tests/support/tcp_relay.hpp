#pragma once
// A loopback TCP relay a test can cut: listens on 127.0.0.1 (port chosen by the system) and pipes
// every connection to 127.0.0.1:`target_port`. cut() closes every connection it carries at once, as
// a network failure mid-exchange would; new connections are still accepted afterwards.
#include <cstdint>
#include <memory>

namespace tavro::support {

class TcpRelay {
public:
    // Aborts the test program when it cannot listen.
    static std::unique_ptr<TcpRelay> start(std::uint16_t target_port);
    ~TcpRelay();
    TcpRelay(TcpRelay const&) = delete;
    TcpRelay& operator=(TcpRelay const&) = delete;

    std::uint16_t port() const;
    void cut();
    std::size_t connections() const;  // carried now

    struct Impl;

private:
    TcpRelay();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::support
