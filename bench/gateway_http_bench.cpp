// The gateway bridge's body pump (read, Base64, one event per piece) against a plain libcurl
// download of the same body from the same loopback server. The ratio is what the bridge costs on
// top of the transfer itself; bytes_per_second is the body's size, not the encoded size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "core/curl.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "gateway_http.hpp"

namespace {

constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;

// Answers every connection with the same body and closes it: the cheapest server there is, so the
// numbers are the clients'.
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

BodyServer& server() {
    static BodyServer instance;
    return instance;
}

std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* user) {
    *static_cast<std::size_t*>(user) += size * count;
    return size * count;
}

void BM_PlainLibcurlDownload(benchmark::State& state) {
    tavro::curl::ensure_global_init();
    auto const url = server().origin() + "/v1/body";
    for (auto _ : state) {
        tavro::curl::EasyHandle easy(curl_easy_init());
        std::size_t received = 0;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &count_bytes);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &received);
        if (curl_easy_perform(easy.get()) != CURLE_OK || received != kBodyBytes) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_PlainLibcurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayBodyPump(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    tavro::set_service_origin_for_testing(server().origin());
    auto runtime = tavro::Runtime::start();
    if (!runtime) return state.SkipWithError("no run-time");
    tavro::StateRegistry states;
    auto bridge = tavro::gateway_http::GatewayHttpState::create((*runtime)->executor());
    if (!bridge || !states.put(*bridge)) return state.SkipWithError("no bridge");
    tavro::ListenerOnlyEmitter events;
    tavro::AppHandle app(tavro::AppHandle::Services{
        .paths = nullptr, .stores = nullptr, .states = &states, .events = &events, .runtime = runtime->get()});
    std::atomic<std::size_t> encoded{0};
    std::atomic<std::size_t> pieces{0};
    std::promise<void> ended;
    auto subscription = events.listen(std::string(tavro::gateway_http::kEventName), [&](nlohmann::json const& event) {
        if (event["eventType"] == "chunk") {
            encoded += event["chunkBase64"].get_ref<std::string const&>().size();
            ++pieces;
        } else {
            ended.set_value();
        }
    });
    int serial = 0;
    for (auto _ : state) {
        ended = std::promise<void>();
        auto finished = ended.get_future();
        // Its own authorization keeps the credential store out of the measurement.
        tavro::gateway_http::GatewayHttpRequest request{.request_id = fmt::format("bench-{}", ++serial),
                                                        .url = server().origin() + "/v1/body",
                                                        .method = "GET",
                                                        .headers = {{"Authorization", "Bearer bench"}},
                                                        .body = std::nullopt,
                                                        .profile_id = std::nullopt};
        auto started = boost::asio::co_spawn(
            (*runtime)->executor(),
            tavro::gateway_http::gateway_http_start(
                app, tavro::State<tavro::gateway_http::GatewayHttpState>(bridge->get()), std::move(request)),
            boost::asio::use_future);
        if (!started.get()) return state.SkipWithError("start failed");
        finished.wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
    state.counters["base64_bytes"] = static_cast<double>(encoded.load());
    state.counters["events_per_body"] = static_cast<double>(pieces.load()) / static_cast<double>(state.iterations());
    (*runtime)->stop();
    tavro::set_service_origin_for_testing(std::nullopt);
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) to point the bridge at loopback");
#endif
}
BENCHMARK(BM_GatewayBodyPump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
