// The intro video's send (send_intro_video: the dialog check, the registry, a new client, the file
// streamed in pieces of at most 4,096 bytes with progress events) of a 64 MB file to a loopback
// storage host behind TLS, against libcurl's plain upload of the same file through the same TLS
// front (BM_PlainLibcurlUpload: one easy handle, its own read callback, default buffer).
// bytes_per_second is the file's size. Needs a test build for the stand-in's CA.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_smoke.hpp"
#include "core/app_handle.hpp"
#include "core/asset_grants.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "employees/employee_media.hpp"
#include "loopback_listener.hpp"

#ifdef TAVRO_TEST_BUILD
#include "support/recording_emitter.hpp"
#include "support/tls_front.hpp"
#endif

namespace {

constexpr std::uint64_t kFileBytes = 64ull * 1000 * 1000;

// Reads each request's head and its Content-Length bytes, answers 200 and closes: the cheapest
// storage there is, so the numbers are the senders'.
class SinkServer {
public:
    SinkServer() {
        m_thread = std::thread([this] { serve(); });
    }
    ~SinkServer() {
        m_listener.shut();
        m_thread.join();
    }
    std::uint16_t port() const { return m_listener.port(); }

private:
    void serve() {
        for (;;) {
            int client = m_listener.accept();
            if (client < 0) return;
            char buffer[65536];
            std::size_t body = 0;
            std::string const head = tavro::bench::read_head(client, buffer, sizeof buffer);
            auto const end = head.find("\r\n\r\n");
            std::uint64_t expected = 0;
            if (auto at = head.find("ontent-Length: "); at != std::string::npos)
                expected = std::stoull(head.substr(at + 15));
            if (end != std::string::npos) body = head.size() - end - 4;
            while (body < expected) {
                auto got = ::read(client, buffer, sizeof(buffer));
                if (got <= 0) break;
                body += static_cast<std::size_t>(got);
            }
            constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            tavro::bench::send_all(client, kAnswer);
            ::close(client);
        }
    }
    tavro::bench::LoopbackListener m_listener;
    std::thread m_thread;
};

std::filesystem::path video_file() {
    static std::filesystem::path const path = [] {
        auto file =
            std::filesystem::temp_directory_path() / ("tavro-bench-video-" + std::to_string(::getpid()) + ".mp4");
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'v');
        for (std::uint64_t written = 0; written < kFileBytes; written += block.size())
            out.write(block.data(),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), kFileBytes - written)));
        return file;
    }();
    return path;
}

#ifdef TAVRO_TEST_BUILD
struct Storage {
    SinkServer sink;
    std::unique_ptr<tavro::support::TlsFront> front = tavro::support::TlsFront::start(sink.port());
};
Storage& storage() {
    static Storage instance;
    return instance;
}
#endif

void BM_IntroVideoSend(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    auto runtime = tavro::Runtime::start();
    if (!runtime) return state.SkipWithError("no run-time");
    tavro::test::RecordingEmitter events;
    tavro::AppHandle app({.events = &events, .runtime = runtime->get()});
    auto const path = video_file();
    (void)tavro::chosen_files().allow(path);
    tavro::employees::Uploads registry(tavro::system_clock());
    int sent = 0;
    for (auto _ : state) {
        tavro::employees::VideoSend send{
            "bench-" + std::to_string(++sent), path.string(), storage().front->url("/bucket/video.mp4?sig=1"), "PUT",
            {{"Content-Type", "video/mp4"}},   kFileBytes};
        auto done = boost::asio::co_spawn(
            (*runtime)->executor(),
            tavro::employees::send_intro_video(app, registry, tavro::system_clock(), std::move(send)),
            boost::asio::use_future);
        auto result = done.get();
        if (!result) return state.SkipWithError(result.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["progress_events_per_send"] =
        static_cast<double>(events.events().size()) / static_cast<double>(state.iterations());
    (*runtime)->stop();
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the stand-in's CA");
#endif
}
BENCHMARK(BM_IntroVideoSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(tavro::bench::iterations(5));

std::size_t read_file(char* data, std::size_t size, std::size_t count, void* user) {
    return std::fread(data, 1, size * count, static_cast<std::FILE*>(user));
}

void BM_PlainLibcurlUpload(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    auto const path = video_file();
    auto const& certificates = tavro::support::test_certificates();
    auto const url = storage().front->url("/bucket/video.mp4?sig=1");
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileBytes));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_file);
        curl_easy_setopt(easy, CURLOPT_READDATA, file);
        curl_easy_setopt(easy, CURLOPT_CAINFO, certificates.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        auto const code = curl_easy_perform(easy);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        std::fclose(file);
        if (code != CURLE_OK) return state.SkipWithError(curl_easy_strerror(code));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the stand-in's CA");
#endif
}
BENCHMARK(BM_PlainLibcurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(tavro::bench::iterations(5));

}  // namespace
