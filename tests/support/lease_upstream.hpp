#pragma once
// The vendor routes that leased credentials meet, as routes of a StandInServer (put a TlsFront
// before it: the broker and the lease manager speak HTTPS only):
//
//   - lease keys: POST /organizations/{org}/api-keys in the lease form ("expires_in_days" in the
//     body) answers 201 {"data":{"id","key_id","api_key","expires_at"}}, expiring a day from now
//     unless told; every key it made is kept, so a test can look for it in logs and files.
//     DELETE of a key (by org, or under "default") answers 204 and is recorded.
//   - the publisher API: any method on "/publishers/..." echoes what arrived as JSON (method,
//     target, authorization, the headers, body); a request with "Accept: text/event-stream" gets
//     `sse_events` events, each after `sse_gap`. Queued statuses answer the next requests first.
//   - hosted MCP: any method on "/mcp" answers 200 {"bearer": "lease"} to one of the issued keys,
//     {"bearer": "hosted"} to an accepted hosted token, else 401.
//
// Requests themselves are on the server: `server.requests()`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace tavro::database {
class DbPool;
}
namespace tavro::leases {
class PublisherCredentialBroker;
}

namespace tavro::support {

class LeaseUpstream {
public:
    // Installs the routes; the object must outlive the server's use of them.
    explicit LeaseUpstream(StandInServer& server);

    // Which bearers of "/mcp" are hosted tokens that the service accepts (none by default).
    void accept_hosted_tokens(std::function<bool(std::string const&)> accepted);
    void queue_status(int status, std::string body = R"({"error":"scripted"})");
    void set_sse(int events, std::chrono::milliseconds gap);
    // How long from now the next keys run (a day unless told).
    void set_key_lifetime(std::chrono::seconds lifetime);

    std::vector<std::string> issued_keys() const;
    std::vector<std::string> deleted_ids() const;

private:
    Reply create_key(RecordedRequest const& request);
    Reply publisher(RecordedRequest const& request);
    Reply mcp(RecordedRequest const& request);

    mutable std::mutex m_mutex;
    int m_issued = 0;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_deleted;
    std::function<bool(std::string const&)> m_hosted_accepted;
    std::deque<std::pair<int, std::string>> m_statuses;
    int m_sse_events = 3;
    std::chrono::milliseconds m_sse_gap{20};
    std::chrono::seconds m_key_lifetime{86'400};
};

class VendorApp;
class VendorStandIn;
class TlsFront;

// A profile of org "org-1" signed in with the stand-in's live session, its row in the app's own
// "chat.db" (whose pool the app's states hold), and a broker whose API and MCP origins are `front`.
struct BrokeredProfile {
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<leases::PublisherCredentialBroker> broker;
};
BrokeredProfile sign_in_behind_broker(VendorApp& app, VendorStandIn& vendor, TlsFront const& front,
                                      std::string const& profile);

}  // namespace tavro::support
