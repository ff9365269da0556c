// The credential broker against a direct call to the same HTTPS stand-in: what the agent pays for
// never holding the key. Latency (p50 and p99 of one request at a time), throughput with 8, 32 and
// 64 requests at once, and the delay of one server-sent event from the vendor's write to the
// agent's read. Each Direct benchmark is the baseline of its Broker twin in the same run; the latency
// has a second baseline, the same hop through a bare relay (BareRelay).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/curl.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"

#ifdef TAVRO_TEST_BUILD
#include "leases/credential_broker.hpp"
#include "loopback_listener.hpp"
#include "support/stand_in_server.hpp"
#include "support/tls_front.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;

#ifdef TAVRO_TEST_BUILD

// Answered for any method with one small fixed JSON body; it is also the only upstream target
// BareRelay ever calls.
constexpr std::string_view kEchoPath = "/publishers/bench/echo";
constexpr std::string_view kEventsPath = "/publishers/bench/events";

// The least a credential proxy does per request, as the broker is reached: accept the agent's new
// loopback connection, read its request head, make the upstream call on one kept libcurl handle
// with the key, write the answer and close. One thread, no routes, leases, policy or strand.
class BareRelay {
public:
    // The thread starts in the constructor's body, when the members that `serve` uses, the address
    // and the listener, already exist.
    explicit BareRelay(std::string upstream) : m_upstream(std::move(upstream)) {
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: `shut` makes the blocked accept return -1, which ends `serve`, and only
    // then can the join return. The listener closes its socket after that, when no thread uses it
    // any more.
    ~BareRelay() {
        m_listener.shut();
        m_thread.join();
    }
    // The target only shapes the address the client asks for; `serve` does not look at it and
    // calls m_upstream whatever it says.
    std::string url(std::string_view target) const {
        return fmt::format("http://127.0.0.1:{}{}", m_listener.port(), target);
    }

private:
    // libcurl treats a return value other than the number of bytes it passed as a write error and
    // aborts the transfer, so the full count goes back. Static, because libcurl needs a plain
    // function pointer.
    static std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    void serve() {
        // The options are set once and hold for each later perform on this handle. Reusing it lets
        // libcurl keep the upstream connection, so the TLS handshake need not be repeated per
        // request.
        tavro::curl::EasyHandle easy(curl_easy_init());
        // libcurl does not copy a header list, so this one has to live until the last transfer and
        // is freed after the loop.
        curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
        std::string body;
        curl_easy_setopt(easy.get(), CURLOPT_URL, m_upstream.c_str());
        // Switches off any proxy named in the environment, which would otherwise add a hop to the
        // figures.
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy.get(), CURLOPT_CAINFO, tavro::support::test_certificates().ca_file.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
        char buffer[4096];
        while (true) {
            int const client = m_listener.accept();
            if (client < 0) break;
            // The head is read but not used. It has to be drained all the same: closing a socket
            // with unread input can reset the connection and lose the answer.
            tavro::bench::read_head(client, buffer, sizeof buffer);
            // Without this the second answer would carry the JSON of the first as well, since
            // `keep` only appends.
            body.clear();
            // Stays 502 when the upstream call fails, so the client still gets an answer instead
            // of waiting.
            long status = 502;
            if (curl_easy_perform(easy.get()) == CURLE_OK)
                curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
            // The length is taken from the collected body, 11 for {"ok":true}. The header
            // announces the close that follows, so the next request needs a new connection.
            auto const answer = fmt::format(
                "HTTP/1.1 {} OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                "Connection: close\r\n\r\n{}",
                status, body.size(), body);
            tavro::bench::send_all(client, answer);
            ::close(client);
        }
        curl_slist_free_all(headers);
    }

    std::string m_upstream;
    tavro::bench::LoopbackListener m_listener;
    std::thread m_thread;
};

// One vendor, one TLS front, one broker with one route, for the whole run.
struct Setup {
    // Initialisers run in the order of declaration, and the front needs the vendor's port, so the
    // vendor must stay first.
    std::unique_ptr<tavro::support::StandInServer> vendor = tavro::support::StandInServer::start();
    std::unique_ptr<tavro::support::TlsFront> front = tavro::support::TlsFront::start(vendor->port());
    std::unique_ptr<tavro::Runtime> runtime;
    std::shared_ptr<tavro::leases::PublisherCredentialBroker> broker;
    std::string route_base;  // "http://127.0.0.1:{port}/{route}/api"
    std::string capability;
    // Guards `feed`, which event_delay replaces while the vendor's handler may read it.
    std::mutex feed_mutex;
    std::shared_ptr<tavro::support::ChunkFeed> feed;
    std::unique_ptr<BareRelay> relay;

    // libcurl's global set-up comes first because the relay made at the end uses libcurl on its
    // own thread.
    Setup() {
        tavro::curl::ensure_global_init();
        vendor->on("*", std::string(kEchoPath), tavro::support::Reply::json(200, R"({"ok":true})"));
        // The handler looks up `feed` when a request arrives, not when it is registered, so each
        // run of event_delay gets the feed it has just installed.
        vendor->on("GET", std::string(kEventsPath), [this](tavro::support::RecordedRequest const&) {
            std::lock_guard lock(feed_mutex);
            return tavro::support::Reply::stream(feed);
        });
        runtime = std::move(*tavro::Runtime::start());
        tavro::leases::BrokerOptions options;
        options.api_base = front->origin();
        options.mcp_endpoint = front->url("/mcp");
        broker = std::move(*tavro::leases::PublisherCredentialBroker::start(runtime->executor(), std::move(options)));
        auto const endpoints = broker->register_route("bench", "bench-session", tavro::Secret("bench-key"),
                                                      std::nullopt, "2999-01-01T00:00:00Z");
        // Drops the last character because the targets begin with a slash: ".../api/" becomes
        // ".../api", and adding "/publishers/bench/echo" gives a single slash between them.
        route_base = endpoints.api_base_url.substr(0, endpoints.api_base_url.size() - 1);
        capability = endpoints.capability;
        relay = std::make_unique<BareRelay>(front->url(kEchoPath));
    }
    // The relay goes first, which joins its thread, then the broker, and the runtime last because
    // the broker was started on its executor. The front and the vendor follow as members, in
    // reverse order of declaration.
    ~Setup() {
        relay.reset();
        broker.reset();
        runtime->stop();
    }
};

// Built on first use, so a run whose filter selects none of these benchmarks starts no servers.
Setup& setup() {
    static Setup made;
    return made;
}

// Without a write function libcurl would print each body to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The registrations at the end pass 0, 1 and 2, which are cast to this type, so the order must not
// change.
enum class Path { Direct, Broker, BareRelay };

// One agent request, ready to perform: the leased capability for the broker, the key direct.
tavro::curl::EasyHandle agent_request(Path path, std::string_view target, curl_slist*& headers) {
    auto& s = setup();
    tavro::curl::EasyHandle easy(curl_easy_init());
    auto const url = path == Path::Direct      ? s.front->url(target)
                     : path == Path::BareRelay ? s.relay->url(target)
                                               : s.route_base + std::string(target);
    // libcurl copies string options, so `url` may die on return. The header list is not copied:
    // the caller receives it through `headers` and frees it after the last transfer.
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, tavro::support::test_certificates().ca_file.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
    auto const bearer = fmt::format("Authorization: Bearer {}", path == Path::Direct ? "bench-key" : s.capability);
    headers = curl_slist_append(nullptr, bearer.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
    return easy;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is rounded
// down: with 10 samples, rank 0.5 gives 4.5 and so index 4, the fifth smallest. `rank` must lie
// between 0 and 1.
double percentile(std::vector<double> samples, double rank) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto const at = static_cast<std::size_t>(rank * static_cast<double>(samples.size() - 1));
    return samples[at];
}

void latency(benchmark::State& state, Path path) {
    std::vector<double> micros;
    curl_slist* headers = nullptr;
    // The direct agent keeps its connection, as a real one would; the broker takes one per request.
    auto easy = agent_request(path, kEchoPath, headers);
    for (auto _ : state) {
        auto const started = Clock::now();
        if (curl_easy_perform(easy.get()) != CURLE_OK) return state.SkipWithError("request failed");
        // Samples are kept here because the library reports a mean per iteration, from which no
        // percentile can be worked out.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    curl_slist_free_all(headers);
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

void throughput(benchmark::State& state, Path path) {
    auto const concurrent = static_cast<std::size_t>(state.range(0));
    // Lives outside the loop because the multi handle owns the connection cache: connections left
    // open by one batch can serve the next, though the easy handles are new each time.
    CURLM* multi = curl_multi_init();
    for (auto _ : state) {
        std::vector<tavro::curl::EasyHandle> handles;
        // Sized up front, so each agent_request can write its list straight into its slot.
        std::vector<curl_slist*> lists(concurrent, nullptr);
        for (std::size_t i = 0; i < concurrent; ++i) {
            handles.push_back(agent_request(path, kEchoPath, lists[i]));
            curl_multi_add_handle(multi, handles.back().get());
        }
        // Starts at 1 only to enter the loop; curl_multi_perform then sets the real count. The
        // poll sleeps until a socket is ready, at most 100 ms, instead of spinning.
        int running = 1;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        int left = 0;
        // curl_multi_perform does not report failures of single transfers; they come only through
        // these messages.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) state.SkipWithError("request failed");
        }
        // Handles leave the multi handle before they are destroyed at the end of the pass, and the
        // header lists go only when no transfer can use them.
        for (auto& handle : handles)
            curl_multi_remove_handle(multi, handle.get());
        for (auto* list : lists)
            curl_slist_free_all(list);
    }
    curl_multi_cleanup(multi);
    // One iteration is a whole batch: 100 iterations at 32 count as 3200 requests.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * concurrent));
}

// Counts the events the agent has read.
struct EventReader {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t events = 0;
    // The tail of an event whose blank line has not arrived yet.
    std::string pending;
};

// Chunks need not match events. If the first newline of a blank line ends one chunk and the second
// opens the next, the event counts once, on the second call; two whole events in one chunk count
// as two.
std::size_t read_events(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reader = static_cast<EventReader*>(user);
    {
        std::lock_guard lock(reader->mutex);
        reader->pending.append(data, size * count);
        for (auto at = reader->pending.find("\n\n"); at != std::string::npos; at = reader->pending.find("\n\n")) {
            reader->pending.erase(0, at + 2);
            ++reader->events;
        }
    }
    reader->arrived.notify_all();
    return size * count;
}

void event_delay(benchmark::State& state, Path path) {
    auto& s = setup();
    auto feed = std::make_shared<tavro::support::ChunkFeed>();
    {
        // Installed before the request is made, because the vendor's handler takes whatever feed
        // is current when it runs.
        std::lock_guard lock(s.feed_mutex);
        s.feed = feed;
    }
    EventReader reader;
    curl_slist* headers = nullptr;
    auto easy = agent_request(path, kEventsPath, headers);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &read_events);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reader);
    // The transfer lasts as long as the stream, so it needs its own thread. It refers to locals of
    // this function, which must not return before the join.
    std::thread agent([&] { curl_easy_perform(easy.get()); });
    std::vector<double> micros;
    std::size_t sent = 0;
    for (auto _ : state) {
        auto const started = Clock::now();
        feed->send("data: {\"tick\":1}\n\n");
        ++sent;
        std::unique_lock lock(reader.mutex);
        // The predicate compares totals, so an event that arrived before the wait began is still
        // seen. Only one event is under way at a time.
        if (!reader.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return reader.events >= sent; })) {
            lock.unlock();
            state.SkipWithError("event lost");
            // Leaves the loop but not the function: destroying a thread that was not joined would
            // end the process.
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    // Ending the feed finishes the response and lets curl_easy_perform return; a join before it
    // would wait for ever.
    feed->end();
    agent.join();
    curl_slist_free_all(headers);
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

#endif

// Takes an int because Path exists only in a test build, while the registrations below compile in
// both.
void BM_LeaseLatency(benchmark::State& state, [[maybe_unused]] int path) {
#ifdef TAVRO_TEST_BUILD
    latency(state, static_cast<Path>(path));
#else
    // The benchmark stays registered in other builds and shows up as skipped with this reason.
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the stand-in's CA");
#endif
}
void BM_LeaseThroughput(benchmark::State& state, [[maybe_unused]] int path) {
#ifdef TAVRO_TEST_BUILD
    throughput(state, static_cast<Path>(path));
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the stand-in's CA");
#endif
}
void BM_LeaseEventDelay(benchmark::State& state, [[maybe_unused]] int path) {
#ifdef TAVRO_TEST_BUILD
    event_delay(state, static_cast<Path>(path));
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) for the stand-in's CA");
#endif
}

// Wall time, because the work is done largely by other threads and in waits on sockets, which the
// calling thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_LeaseLatency, Direct, 0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LeaseLatency, Broker, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The same hop bare: a new loopback connection per request to a one-thread relay with a kept upstream.
BENCHMARK_CAPTURE(BM_LeaseLatency, BareRelay, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Each Arg is a run of its own and reaches `throughput` as state.range(0), the batch size.
BENCHMARK_CAPTURE(BM_LeaseThroughput, Direct, 0)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LeaseThroughput, Broker, 1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LeaseEventDelay, Direct, 0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LeaseEventDelay, Broker, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
