#pragma once
// A scriptable HTTP server on 127.0.0.1 (port chosen by the system) that tests point the program at, in
// place of the vendor's services. It runs on its own thread; routes may be added at any time.
//
//   auto server = StandInServer::start();
//   server->on("GET", "/auth/me", Reply::json(200, R"({"data":{}})"));
//   server->on("POST", "/auth/refresh", [](RecordedRequest const& request) { return Reply::json(...); });
//   set_service_origin_for_testing(server->origin());
//
// Every request is recorded (method, target, headers, body) for assertions. A reply can be a whole
// answer, a body streamed in pieces that the test hands over when it likes (ChunkFeed), a hold that never
// answers, or a closed connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::support {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    HeaderPairs headers;
    std::string body;

    // First header of that name, ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The token of an "Authorization: Bearer ..." header.
    std::optional<std::string> bearer() const;
};

// A response body the test writes while the client is reading it. Thread-safe; the steps are played in
// order, and bytes pushed before the request arrives wait for it.
class ChunkFeed {
public:
    void send(std::string bytes);           // one HTTP chunk
    void pause(std::chrono::milliseconds);  // a quiet gap before the next step
    void end();                             // the last chunk; the connection stays usable
    void abort();                           // close the connection mid-body

    struct Step {
        enum class Kind { Bytes, Pause, End, Abort } kind;
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    // Server side: the next step, or nothing yet. `wake` is called (from any thread) when one is added.
    std::optional<Step> take();
    void set_wake(std::function<void()> wake);
    // Server side: a request now waits on this feed; wait_until_waiting blocks until one does (10 s).
    void mark_waiting();
    bool wait_until_waiting() const;

private:
    void push(Step step);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_waiting_changed;
    bool m_waiting = false;
    std::deque<Step> m_steps;
    std::function<void()> m_wake;
};

// Holds a reply until the test lets it go, so a test decides when a request finishes without
// sleeping: Reply::held(whole, gate) sends `whole` once release() is called (before or after the
// request arrives). One request per gate.
class ReplyGate : public ChunkFeed {
public:
    void release() { end(); }
    // Blocks until the request waits at this gate; false after 10 s without.
    bool wait_until_held() const { return wait_until_waiting(); }
};

struct Reply {
    enum class Kind { Whole, Stream, Hold, Close, Held };
    Kind kind = Kind::Whole;
    int status = 200;
    HeaderPairs headers;
    std::string body;
    std::shared_ptr<ChunkFeed> feed;  // Held: the gate the whole reply waits for

    static Reply text(int status, std::string body, HeaderPairs headers = {});
    static Reply json(int status, std::string body, HeaderPairs headers = {});
    // Head at once (chunked), then the feed's steps.
    static Reply stream(std::shared_ptr<ChunkFeed> feed, int status = 200,
                        HeaderPairs headers = {{"Content-Type", "text/event-stream"}});
    // Never answers; for time-outs. Ends when the client goes away.
    static Reply hold();
    // Closes the connection without answering.
    static Reply close();
    // `whole` once the test releases `gate` (a Reply::hold() that the test ends with an answer).
    static Reply held(Reply whole, std::shared_ptr<ReplyGate> gate);
};

using Handler = std::function<Reply(RecordedRequest const&)>;

class StandInServer {
public:
    // Binds 127.0.0.1:0 and starts serving; aborts the test program if it cannot.
    static std::unique_ptr<StandInServer> start();
    ~StandInServer();
    StandInServer(StandInServer const&) = delete;
    StandInServer& operator=(StandInServer const&) = delete;

    std::uint16_t port() const;
    std::string origin() const;                    // "http://127.0.0.1:{port}"
    std::string url(std::string_view path) const;  // origin() + path

    // Routes: `method` "*" matches any method. An exact path wins over a prefix; the longest prefix wins.
    // Unrouted requests get 404. A later route for the same key replaces the earlier one.
    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, Reply reply);  // the same reply every time
    void on_prefix(std::string method, std::string prefix, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Connections the client dropped while the server was still answering (held or streaming).
    std::size_t disconnects() const;
    // Block until at least `count` requests / disconnects were seen; false after 10 s without.
    bool wait_for_requests(std::size_t count) const;
    bool wait_for_disconnects(std::size_t count) const;

    struct Impl;

private:
    StandInServer();
    std::unique_ptr<Impl> m_impl;
};

// A loopback port that nothing listens on: bound, then closed, so connecting is refused.
std::uint16_t closed_loopback_port();

}  // namespace tavro::support
