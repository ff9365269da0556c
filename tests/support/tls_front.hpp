#pragma once
// HTTPS in front of a plain stand-in server: a listener on 127.0.0.1 (port chosen by the system)
// that ends TLS with a certificate for 127.0.0.1 and pipes the bytes to the stand-in's port, so
// every route, recording and feed of the stand-in works unchanged for clients that refuse plain
// HTTP.
//
//   auto server = StandInServer::start();
//   auto front = TlsFront::start(server->port());   // the program now trusts the test CA
//   options.api_base = front->origin();             // "https://127.0.0.1:{port}"
//
// The CA and the certificate are made once per test process with OpenSSL and live in memory and
// in a temporary file (the CA only, for libcurl). Starting a front installs the test build's CA
// override (`set_test_ca_file_for_testing`); nothing else in the program changes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::support {

struct TestCertificates {
    std::string ca_pem;           // the self-signed test CA
    std::string server_cert_pem;  // for IP 127.0.0.1, signed by the CA
    std::string server_key_pem;
    std::filesystem::path ca_file;  // ca_pem on disk
    // server_cert_pem on disk: a test build's web view takes this one certificate for 127.0.0.1.
    std::filesystem::path server_cert_file;
};

// Made on first use; aborts the test program when OpenSSL cannot make them.
TestCertificates const& test_certificates();

class TlsFront {
public:
    // Aborts the test program when it cannot listen.
    static std::unique_ptr<TlsFront> start(std::uint16_t backend_port);
    ~TlsFront();
    TlsFront(TlsFront const&) = delete;
    TlsFront& operator=(TlsFront const&) = delete;

    std::uint16_t port() const;
    std::string origin() const;                    // "https://127.0.0.1:{port}"
    std::string url(std::string_view path) const;  // origin() + path

    struct Impl;

private:
    TlsFront();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::support
