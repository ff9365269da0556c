#pragma once
// The vendor API as the gateway bridge meets it: every path not routed otherwise on a StandInServer
// echoes the request as JSON {"method", "target", "headers" (lower-case names), "body"}, so a test sees
// exactly what reached the server. Queued answers replace the echo for the next requests: a status,
// a streamed body fed by the test, or "401 now, echo after". Thread-safe.
//
//   GatewayEchoStandIn echo(vendor->server());
//   echo.answer_next(401);                      // the next request only
//   echo.stream_next(feed, 200);                // the one after: a body the test feeds
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/stand_in_server.hpp"

namespace tavro::support {

class GatewayEchoStandIn {
public:
    // Routes every method on the prefix "/" of `server`, which must outlive this object's routes.
    explicit GatewayEchoStandIn(StandInServer& server);

    // Every echo from now on carries `status` and these extra headers (sent as given, repeats kept).
    void set_echo(int status, HeaderPairs headers = {});
    // The next request is answered with the echo under `status` instead.
    void answer_next(int status);
    // The next request is answered with the feed's body (head at once).
    void stream_next(std::shared_ptr<ChunkFeed> feed, int status = 200, HeaderPairs headers = {});

    // The echo body of a request, as the server writes it.
    static std::string echo_of(RecordedRequest const& request);

private:
    Reply answer(RecordedRequest const& request);

    struct Queued {
        int status = 200;
        std::shared_ptr<ChunkFeed> feed;  // null: the echo
        HeaderPairs headers;
    };
    std::mutex m_mutex;
    int m_status = 200;
    HeaderPairs m_headers;
    std::deque<Queued> m_queue;
};

}  // namespace tavro::support
