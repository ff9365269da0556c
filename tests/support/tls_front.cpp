/*
 * Ends TLS on one loopback port and relays the plain bytes to another, using certificates that are
 * built once per process on first use. start() loads them, binds, spawns the accept loop and only
 * then starts the one thread that runs the io_context, so the coroutines of a front share a thread
 * and need no lock. Each accepted connection becomes a session with two pipes, one per direction.
 * A failure during setup aborts the process, while a failed connection ends just its own session.
 * The destructor stops the context and joins the thread before the sockets go.
 */
#include "support/tls_front.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "core/service_urls.hpp"

namespace tavro::support {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The length is passed along with the text because a string_view need not end in a null byte.
[[noreturn]] void give_up(std::string_view what) {
    std::fprintf(stderr, "tls front: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// issuer supplies the authority key identifier and cert the subject's own; for a self-signed
// certificate they are the same object. X509_add_ext stores a copy, so the extension is freed
// here.
void add_extension(X509* cert, X509* issuer, int nid, char const* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) give_up("extension");
    X509_EXTENSION_free(extension);
}

// Builds and signs one certificate. A null issuer means self-signed: it names itself as issuer and
// gets CA rights, and issuer_key must then belong to key. Otherwise it becomes a server
// certificate for 127.0.0.1. Key and names are set before the extensions, which derive identifiers
// from them, and signing comes last because it covers all the rest.
Cert make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    if (!cert) give_up("X509_new");
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // A day back, so a clock a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86'400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86'400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Length -1 below makes OpenSSL read up to the null byte, which a string_view does not
    // promise, hence the copy.
    std::string const cn(common_name);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // With "always" the extension fails if the issuer has no key identifier, so an unsuitable
        // CA shows up here and not later as a chain that does not verify.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // A client that connects by address matches this IP entry, not the common name.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) give_up("X509_sign");
    return cert;
}

// The BIO lends a pointer into its own buffer with no null byte at the end, so the bytes are
// copied out by size before the caller frees it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    auto const size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) give_up("PEM_write_bio_X509");
    return bio_text(bio.get());
}

// No cipher is given, so the key is written unencrypted and start() can load it without a
// password.
std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        give_up("PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

std::string read_file(char const* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) give_up("cannot read the test CA of scripts/with-postgres");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The CA of scripts/with-postgres when the tests run beside its cluster, so the database's
// certificate and the fronts' chain to one CA; else a CA of this process.
std::pair<Cert, Key> test_ca() {
    char const* cert_file = std::getenv("TAVRO_TEST_PG_CA_FILE");
    char const* key_file = std::getenv("TAVRO_TEST_PG_CA_KEY");
    // Both variables are needed; with just one set, the process makes its own CA.
    if (cert_file != nullptr && key_file != nullptr) {
        auto const cert_text = read_file(cert_file);
        auto const key_text = read_file(key_file);
        // BIO_new_mem_buf does not copy, so cert_text and key_text have to outlive the two BIOs.
        Bio cert_bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
        Bio key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
        Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
        Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
        if (!cert || !key) give_up("the test CA of scripts/with-postgres does not read");
        return {std::move(cert), std::move(key)};
    }
    Key ca_key(EVP_EC_gen("P-256"));
    if (!ca_key) give_up("EVP_EC_gen");
    auto ca = make_certificate(ca_key.get(), "Tavro test CA", nullptr, ca_key.get(), 1);
    return {std::move(ca), std::move(ca_key)};
}

TestCertificates make_test_certificates() {
    auto const [ca, ca_key] = test_ca();
    Key server_key(EVP_EC_gen("P-256"));
    if (!server_key) give_up("EVP_EC_gen");
    // Serial 2, since a CA made by this process has used 1 for itself.
    auto const server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    TestCertificates made;
    made.ca_pem = cert_pem(ca.get());
    made.server_cert_pem = cert_pem(server.get());
    made.server_key_pem = key_pem(server_key.get());
    std::array<char, 64> pattern{};
    std::snprintf(pattern.data(), pattern.size(), "/tmp/tavro-test-ca-XXXXXX");
    // mkstemp creates the file and fills in its name; the descriptor is closed because the stream
    // below opens the file again by path.
    int const fd = ::mkstemp(pattern.data());
    if (fd < 0) give_up("mkstemp");
    ::close(fd);
    made.ca_file = pattern.data();
    std::ofstream(made.ca_file, std::ios::binary | std::ios::trunc) << made.ca_pem;
    // The pattern is written afresh because the first mkstemp has replaced its X's.
    std::snprintf(pattern.data(), pattern.size(), "/tmp/tavro-test-server-cert-XXXXXX");
    int const cert_fd = ::mkstemp(pattern.data());
    if (cert_fd < 0) give_up("mkstemp");
    ::close(cert_fd);
    made.server_cert_file = pattern.data();
    std::ofstream(made.server_cert_file, std::ios::binary | std::ios::trunc) << made.server_cert_pem;
    return made;
}

}  // namespace

TestCertificates const& test_certificates() {
    // Never destroyed, so the exit hook below can still read the path.
    static TestCertificates const* const made = [] {
        auto* certificates = new TestCertificates(make_test_certificates());
        // The file outlives every test of the process, then goes.
        std::atexit([] {
            // By now the static is set, so test_certificates() returns the stored object and
            // builds nothing.
            std::error_code ignored;
            std::filesystem::remove(test_certificates().ca_file, ignored);
            std::filesystem::remove(test_certificates().server_cert_file, ignored);
        });
        return certificates;
    }();
    return *made;
}

// Members go in reverse order, so the acceptor is destroyed before the io_context it belongs to.
// backend_port has to be set before a session can read it.
struct TlsFront::Impl {
    asio::io_context io{1};
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::uint16_t backend_port = 0;
    std::thread thread;

    // One direction; its end closes both sockets, which ends the other direction's wait too.
    template <class From, class To>
    static asio::awaitable<void> pipe(From& from, To& to, tcp::socket& client, tcp::socket& backend) {
        std::array<char, 16384> buffer{};
        for (;;) {
            auto [read_error, n] =
                co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            // A read may report an error together with bytes, so what arrived is forwarded before
            // the error is looked at.
            if (n > 0) {
                auto [write_error, written] =
                    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
                if (write_error) break;
            }
            if (read_error) break;
        }
        boost::system::error_code ignored;
        backend.close(ignored);
        client.close(ignored);
    }

    // This frame owns both sockets and the pipes hold references into it, so it must not return
    // before both pipes have ended. A failed handshake or connection returns early, which destroys
    // and so closes the client socket.
    asio::awaitable<void> session(tcp::socket socket) {
        ssl::stream<tcp::socket> client(std::move(socket), context);
        auto [handshake_error] =
            co_await client.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshake_error) co_return;
        tcp::socket backend(io);
        auto [connect_error] = co_await backend.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), backend_port), asio::as_tuple(asio::use_awaitable));
        if (connect_error) co_return;
        // Either side ending ends both: the stand-in then sees the client's hang-up as its own.
        auto& client_socket = client.next_layer();
        // && resumes once both directions are done. Socket errors arrive as values and not as
        // exceptions, so one pipe ends the other through the closed sockets.
        co_await (pipe(client, backend, client_socket, backend) && pipe(backend, client, client_socket, backend));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            // Detached, so the loop goes back to accepting at once and a long session does not
            // hold up the next client.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

TlsFront::TlsFront() : m_impl(std::make_unique<Impl>()) {}

// Port 0 lets the system choose a free port, which is read back from the acceptor. The kernel
// queues connections from listen() on, so a client may connect as soon as this returns, even if
// the thread has not reached its first accept.
std::unique_ptr<TlsFront> TlsFront::start(std::uint16_t backend_port) {
    auto const& certificates = test_certificates();
    set_test_ca_file_for_testing(certificates.ca_file.string());
    std::unique_ptr<TlsFront> front(new TlsFront());
    auto& impl = *front->m_impl;
    impl.backend_port = backend_port;
    try {
        impl.context.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
        impl.context.use_private_key(asio::buffer(certificates.server_key_pem), ssl::context::pem);
        tcp::endpoint const endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        impl.acceptor.open(endpoint.protocol());
        impl.acceptor.bind(endpoint);
        impl.acceptor.listen();
        impl.port = impl.acceptor.local_endpoint().port();
    } catch (std::exception const& error) {
        give_up(error.what());
    }
    // The loop is spawned before run() starts: without work, run() would return at once and the
    // thread would end.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    // The reference stays valid when the caller moves the returned pointer, because Impl has its
    // own place on the heap.
    impl.thread = std::thread([&impl] { impl.io.run(); });
    return front;
}

// stop() leaves open sessions suspended where they are; their frames are destroyed with the
// io_context, after the join has made sure that nothing runs any more.
TlsFront::~TlsFront() {
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::uint16_t TlsFront::port() const { return m_impl->port; }

std::string TlsFront::origin() const { return fmt::format("https://127.0.0.1:{}", m_impl->port); }

std::string TlsFront::url(std::string_view path) const { return origin() + std::string(path); }

}  // namespace tavro::support
